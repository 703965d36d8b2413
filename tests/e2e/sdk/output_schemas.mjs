// Calls every listed tool of a running luma MCP server through the official MCP TypeScript SDK
// client, on its success and failure paths, letting the client check each structured result
// against the tool's outputSchema as it does for any server.
//
//   node output_schemas.mjs URL KEY LOGDIR
//
// The server runs with the fake host programs of tests/fixtures/bin (docker, apt-get,
// journalctl) and network monitoring on. LOGDIR receives the calls' answers (calls.jsonl, one
// JSON line each) and summary.json: {"negotiated": VERSION, "schemas": whether that revision
// shows output schemas, "validated": how many structured results the client checked against
// one}. Prints what it checked. From the
// revisions that show tool titles and output schemas, every tool must have a title and each tool
// whose results carry structuredContent an outputSchema; the SDK client then rejects any result
// that does not conform, failures included. Older revisions must show neither. Exits 0 when every
// check held, 1 otherwise.
import { appendFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, key, logdir] = process.argv.slice(2);

// The revisions that give tools a title and an outputSchema (the ones after these do too).
const withoutSchemas = ["2024-11-05", "2025-03-26"];
// Their results are the data itself, without structuredContent: no schema.
const plainTools = ["list_endpoints", "top_directories", "docker_disk_usage", "log_file_sizes"];

// Every listed tool: each call with what it must give ("ok", "isError" or a JSON-RPC error code)
// and, for "isError", whether the refusal carries its data as structuredContent.
const calls = [
  ["list_containers", {}, "ok"],
  ["list_containers", { all: "true" }, "ok"],
  ["container_status", { container: "web" }, "ok"],
  ["container_status", { container: "old" }, "ok"],
  ["container_status", { container: "-web" }, "isError"],
  ["container_logs", { container: "web", lines: 5, timestamps: "true" }, "ok"],
  ["container_logs", {}, "isError"],
  ["host_metrics", { all_disks: "true" }, "ok"],
  ["host_logs", { lines: 2, unit: "ssh" }, "ok"],
  ["install_package", { package: "htop" }, "ok"],
  ["install_package", { package: "htop", dry_run: "false" }, "ok"],
  ["install_package", { package: "appstream" }, "ok"],
  ["install_package", { package: "appstream", dry_run: "false" }, "isError", "structured"],
  ["install_package", { package: "-x" }, "isError"],
  ["list_endpoints", {}, "ok"],
  ["top_directories", { limit: 2 }, "ok"],
  ["docker_disk_usage", {}, "ok"],
  ["log_file_sizes", { path: logdir }, "ok"],
  ["top_swap_processes", { limit: 3 }, "ok"],
  ["network_traffic", {}, "ok"],
  ["execute_command", { command: "uptime" }, "ok"],
  ["execute_command", { command: "free" }, "ok"],
  ["execute_command", { command: "rm" }, "isError", "structured"],
  ["execute_command", {}, -32000],
  ["list_commands", {}, "ok"],
];

function check(condition, what) {
  if (!condition) throw new Error(`check failed: ${what}`);
  console.log(`ok: ${what}`);
}

const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers: { "X-API-Key": key } } });
const client = new Client({ name: "luma-e2e-schemas", version: "1.0.0" });

async function main() {
  await client.connect(transport);
  const negotiated = transport.protocolVersion;
  console.log(`negotiated: ${negotiated}`);
  const schemas = !withoutSchemas.includes(negotiated);

  const { tools } = await client.listTools();
  const byName = new Map(tools.map((t) => [t.name, t]));
  for (const tool of tools) {
    const hasSchema = tool.outputSchema !== undefined;
    if (schemas) {
      if (typeof tool.title !== "string" || tool.title === "") throw new Error(`${tool.name}: no title`);
      if (hasSchema === plainTools.includes(tool.name)) throw new Error(`${tool.name}: outputSchema ${hasSchema ? "shown" : "missing"}`);
      if (hasSchema && tool.outputSchema.type !== "object") throw new Error(`${tool.name}: outputSchema is not of type object`);
    } else if (tool.title !== undefined || hasSchema) {
      throw new Error(`${tool.name}: title or outputSchema shown to ${negotiated}`);
    }
  }
  check(true, schemas ? "every tool has a title, and an outputSchema unless its results are plain"
                      : `no tool shows a title or an outputSchema under ${negotiated}`);

  const called = new Set();
  let validated = 0;
  for (const [name, args, expected, structured] of calls) {
    const what = `${name} ${JSON.stringify(args)}`;
    if (!byName.has(name)) throw new Error(`${name} is not listed`);
    called.add(name);
    let result;
    try {
      result = await client.callTool({ name, arguments: args }, undefined, { timeout: 15000 });
    } catch (e) {
      if (e.code === expected) {
        check(true, `${what}: JSON-RPC error ${e.code}`);
        continue;
      }
      throw new Error(`${what}: ${e.message}`);
    }
    appendFileSync(path.join(logdir, "calls.jsonl"), JSON.stringify({ name, args, result }) + "\n");
    const isError = result.isError === true;
    check(isError === (expected === "isError"), `${what}: ${isError ? "isError" : "ok"}`);
    if (result.structuredContent !== undefined && byName.get(name).outputSchema !== undefined) validated++;
    if (structured) check(result.structuredContent !== undefined, `${what}: the refusal carries its data`);
  }
  const unlisted = tools.map((t) => t.name).filter((n) => !called.has(n));
  check(unlisted.length === 0, `every listed tool was called (missing: ${unlisted.join(", ") || "none"})`);
  // Every success of a tool with a schema, and every refusal that carries its data.
  const expected = calls.filter(([name, , want, structured]) => !plainTools.includes(name) && (want === "ok" || structured)).length;
  if (schemas) check(validated === expected, `${validated} structured results conformed to their tool's outputSchema`);
  writeFileSync(path.join(logdir, "summary.json"), JSON.stringify({ negotiated, schemas, validated }));
  await client.close();
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(e?.stack ?? String(e));
    process.exit(1);
  },
);
