// Drives a running luma MCP server with the official MCP TypeScript SDK client.
//
//   node client.mjs URL MODE [KEY]
//
// MODE "x_api_key" or "bearer": send KEY that way, then initialize, list the tools, ping and
// call an unknown tool (expecting -32601). MODE "none": connect without a key to a keyed
// server and expect the SDK to report HTTP 401. Prints what it checked; exits 0 when every
// check held, 1 otherwise.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, mode, key] = process.argv.slice(2);
const expectedTools = [
  "list_containers", "container_status", "container_logs", "host_metrics", "host_logs",
  "install_package", "list_endpoints", "top_directories", "docker_disk_usage", "log_file_sizes",
  "top_swap_processes", "network_traffic", "execute_command", "list_commands",
];

function check(condition, what) {
  if (!condition) throw new Error(`check failed: ${what}`);
  console.log(`ok: ${what}`);
}

const headers = {};
if (mode === "x_api_key") headers["X-API-Key"] = key;
if (mode === "bearer") headers["Authorization"] = `Bearer ${key}`;

const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
const client = new Client({ name: "luma-e2e", version: "1.0.0" });

async function main() {
  if (mode === "none") {
    try {
      await client.connect(transport);
    } catch (e) {
      check(e.code === 401, `connecting without a key is refused with HTTP 401 (${e.message})`);
      return;
    }
    throw new Error("connected without a key");
  }

  await client.connect(transport);
  const server = client.getServerVersion();
  check(server?.name === "LUMA MCP Server" && server?.version === "1.0.0", "initialize names the server");
  check(client.getServerCapabilities()?.tools !== undefined, "the server offers tools");

  const { tools } = await client.listTools();
  check(JSON.stringify(tools.map((t) => t.name)) === JSON.stringify(expectedTools), "tools/list holds the 14 tools in order");
  const logs = tools.find((t) => t.name === "container_logs");
  check(logs.inputSchema.properties.lines.default === 50 && logs.inputSchema.required[0] === "container",
        "container_logs schema: lines defaults to 50, container required");

  await client.ping();
  check(true, "ping answered");

  try {
    await client.callTool({ name: "no_such_tool", arguments: {} });
    throw new Error("unknown tool accepted");
  } catch (e) {
    check(e.code === -32601 && /Unknown tool: no_such_tool/.test(e.message), `unknown tool gives -32601 (${e.message})`);
  }
  await client.close();
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(e?.stack ?? String(e));
    process.exit(1);
  },
);
