// Drives a running luma MCP server with the official MCP TypeScript SDK client.
//
//   node client.mjs URL MODE [KEY]
//
// MODE "x_api_key" or "bearer": send KEY that way, then initialize, list the tools, ping and
// call an unknown tool (expecting -32601). MODE "read_only": KEY is a read-only key sent as
// X-API-Key; the list lacks the tools that change the host, and calling one is refused with
// -32000. MODE "none": connect without a key to a keyed server and expect the SDK to report
// HTTP 401. Every listed tool must also pass the SDK's own tool schema made strict (no member
// it does not know). Prints what it checked; exits 0 when every check held, 1 otherwise.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { ToolAnnotationsSchema, ToolSchema } from "@modelcontextprotocol/sdk/types.js";
import { listedTools } from "./golden_tools.mjs";

const [url, mode, key] = process.argv.slice(2);
const expectedTools = listedTools;
const changesHost = ["install_package"];

function check(condition, what) {
  if (!condition) throw new Error(`check failed: ${what}`);
  console.log(`ok: ${what}`);
}

const headers = {};
if (mode === "x_api_key" || mode === "read_only") headers["X-API-Key"] = key;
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
  const wanted = mode === "read_only" ? expectedTools.filter((t) => !changesHost.includes(t)) : expectedTools;
  check(JSON.stringify(tools.map((t) => t.name)) === JSON.stringify(wanted), `tools/list holds the ${wanted.length} tools in order`);
  for (const tool of tools) {
    ToolSchema.strict().parse(tool);
    ToolAnnotationsSchema.strict().parse(tool.annotations);
    const readOnly = !changesHost.includes(tool.name);
    if (tool.annotations?.readOnlyHint !== readOnly) throw new Error(`${tool.name}: readOnlyHint is not ${readOnly}`);
  }
  check(true, "every tool passes the strict tool schema, with its readOnlyHint");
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
  if (mode === "read_only") {
    try {
      await client.callTool({ name: "install_package", arguments: { package: "htop" } });
      throw new Error("install_package accepted from a read-only key");
    } catch (e) {
      check(e.code === -32000 && /Tool "install_package" is not allowed for this API key/.test(e.message),
            `install_package is refused for the read-only key (${e.message})`);
    }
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
