// The peer of the tool-call benchmark: an MCP server built on the official MCP TypeScript SDK
// (the package that tests/e2e/sdk installs), serving the catalog that luma serves, over the same
// plain JSON-over-HTTP transport (stateless, JSON replies), on 127.0.0.1.
//
//   node sdk_peer.mjs PORT CATALOG.json
//
// CATALOG.json: {"tools": <luma's tools/list result tools>, "listCommands": <luma's tools/call
// list_commands result>}; tools/call list_commands answers with that same result.
import fs from "node:fs";
import express from "express";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const [port, catalogFile] = process.argv.slice(2);
const catalog = JSON.parse(fs.readFileSync(catalogFile, "utf8"));

function newServer() {
  const server = new Server({ name: "sdk-peer", version: "1.0.0" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: catalog.tools }));
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    if (request.params.name === "list_commands") return catalog.listCommands;
    return { content: [{ type: "text", text: `unknown tool ${request.params.name}` }], isError: true };
  });
  return server;
}

const app = express();
app.use(express.json({ limit: "1mb" }));
// Stateless: one server and transport per request, as the SDK documents for servers that keep
// no session.
app.post("/mcp", async (req, res) => {
  const server = newServer();
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
  res.on("close", () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res, req.body);
});
app.listen(Number(port), "127.0.0.1");
