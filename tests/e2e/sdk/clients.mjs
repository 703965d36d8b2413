// Drives a running, keyed luma MCP server the way the common MCP clients reach it.
//
//   node clients.mjs MODE URL KEY WORKDIR
//
// MODE "snippets": runs every client set-up of docs/clients.md ("Connecting an MCP client")
// against URL with KEY, as written there apart from the port and the key: the desktop
// assistant's entries through the mcp-remote bridge (key from the environment, key from a header
// file), the editor's native HTTP entry and the command-line assistant's `mcp add --transport
// http` line. Each one: initialize, tools/list (the tools of the golden list), tools/call list_commands and an
// execute_command that luma refuses. Every JSON block of the section must parse.
// MODE "slow_tool": a tool slower than the bridge's wait for a reply fails as the page's
// troubleshooting says, and completes with the time-out the page advises, or when the call
// asks for progress.
// MODE "https": the https:// entry through a TLS reverse proxy whose certificate comes from an
// internal CA, with and without NODE_EXTRA_CA_CERTS.
// MODE "bridge_without_key": the bridge with no key must end on its own, well within the bound,
// with a message that says how to send the key.
//
// The bridges run with HOME and their state directory under WORKDIR, so nothing of the user's is
// read or written. Every client runs under a time-out and no bridge outlives it. Prints what it
// checked; exits 0 when every check held, 1 otherwise.
import { spawnSync } from "node:child_process";
import { readFileSync, writeFileSync, mkdirSync, chmodSync } from "node:fs";
import http from "node:http";
import https from "node:https";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { listedTools } from "./golden_tools.mjs";

const [mode, url, key, workdir] = process.argv.slice(2);
const here = path.dirname(fileURLToPath(import.meta.url));
const page = path.resolve(here, "../../../docs/clients.md");
const require = createRequire(import.meta.url);
const bridgeVersion = require("mcp-remote/package.json").version;
const bridgeScript = path.join(path.dirname(require.resolve("mcp-remote/package.json")), "dist/proxy.js");

// What the page's snippets say, replaced by this run's values.
const pageURL = "http://127.0.0.1:3000/mcp/tools";
const pageKey = "demo-key";
const headerFilePlaceholder = "/path/to/luma-headers";

const expectedTools = listedTools;

function check(condition, what) {
  if (!condition) throw new Error(`check failed: ${what}`);
  console.log(`ok: ${what}`);
}

function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

async function gone(pid, ms) {
  for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 50))) {
    if (!alive(pid)) return true;
  }
  return !alive(pid);
}

// The environment of a bridge: PATH, a private HOME and state directory, and the entry's own.
function bridgeEnv(extra) {
  const home = path.join(workdir, "home");
  mkdirSync(home, { recursive: true });
  return { PATH: process.env.PATH, HOME: home, MCP_REMOTE_CONFIG_DIR: path.join(home, ".mcp-auth"), ...extra };
}

// A desktop assistant's stdio entry ({command, args, env}) as it would start it, with the bridge
// run from tests/e2e/sdk instead of fetched by npx.
function bridgeTransport(entry) {
  let args = entry.args;
  if (entry.command === "npx") {
    const at = args.findIndex((a) => a.startsWith("mcp-remote"));
    check(at >= 0 && args[at] === `mcp-remote@${bridgeVersion}`,
          `the entry pins the tested bridge (mcp-remote@${bridgeVersion}): ${args[at]}`);
    args = args.slice(at + 1);
  }
  args = args.map((a) => (a === pageURL ? url : a));
  return new StdioClientTransport({ command: process.execPath, args: [bridgeScript, ...args],
                                    env: bridgeEnv(entry.env ?? {}), stderr: "pipe" });
}

// Connects a client through `transport`, runs `body(client, stderr)` within 20 s, closes the
// client and checks that a bridge it started has ended. Failures carry the transport's stderr.
async function withClient(what, transport, body) {
  const client = new Client({ name: "luma-e2e-clients", version: "1.0.0" });
  let stderr = "";
  transport.stderr?.on("data", (d) => (stderr += d));
  try {
    await withTimeout((async () => {
      await client.connect(transport);
      await body(client, () => stderr);
    })(), 20000, what);
  } catch (e) {
    throw new Error(`${e.message}\n--- ${what} stderr:\n${stderr}`);
  } finally {
    const pid = transport.pid;
    await client.close().catch(() => {});
    if (pid) check(await gone(pid, 5000), `${what}: the bridge ended with its client`);
  }
}

// initialize, tools/list, list_commands and a refused execute_command through `transport`.
async function exercise(what, transport) {
  await withClient(what, transport, async (client) => {
    const server = client.getServerVersion();
    check(server?.name === "LUMA MCP Server", `${what}: initialize names the server`);
    const { tools } = await client.listTools();
    check(JSON.stringify(tools.map((t) => t.name)) === JSON.stringify(expectedTools), `${what}: tools/list holds the ${expectedTools.length} tools`);
    const listed = await client.callTool({ name: "list_commands", arguments: {} });
    check(!listed.isError && Array.isArray(listed.structuredContent?.commands) &&
          listed.structuredContent.commands.length > 0, `${what}: list_commands answers the commands`);
    const refused = await client.callTool({ name: "execute_command", arguments: { command: "rm -rf /" } });
    check(refused.isError === true && refused.structuredContent?.accepted === false &&
          /not in whitelist/.test(refused.structuredContent?.reason), `${what}: execute_command "rm -rf /" is refused`);
  });
}

// The page on clients (docs/clients.md): its JSON blocks and its shell lines.
function clientsPage() {
  const text = readFileSync(page, "utf8");
  check(text.startsWith("# Connecting an MCP client\n"), "docs/clients.md is the page Connecting an MCP client");
  const section = text;
  const json = [...section.matchAll(/```json\n([\s\S]*?)```/g)].map((m) => m[1]);
  return { text, section, json: json.map((block, i) => {
    try {
      return JSON.parse(block);
    } catch (e) {
      throw new Error(`JSON block ${i + 1} of the client page does not parse: ${e.message}\n${block}`);
    }
  }) };
}

// Splits a shell command line: words, '...' and "..." quoting, $NAME from `env`.
function shellWords(line, env) {
  const words = [];
  const re = /'([^']*)'|"((?:[^"\\]|\\.)*)"|(\S+)/g;
  for (const m of line.matchAll(re)) {
    if (m[1] !== undefined) words.push(m[1]);
    else words.push((m[2] ?? m[3]).replace(/\$([A-Za-z_][A-Za-z0-9_]*)/g, (_, n) => env[n] ?? ""));
  }
  return words;
}

async function snippets() {
  const { section, json } = clientsPage();
  check(json.length > 0, `the client section's ${json.length} JSON blocks parse`);
  const desktop = json.filter((j) => j.mcpServers?.luma?.command === "npx");

  const fromEnv = desktop.find((j) => j.mcpServers.luma.args.some((a) => a.includes("${LUMA_API_KEY}")));
  check(fromEnv !== undefined, "the page has the desktop entry with the key from the environment");
  const envEntry = structuredClone(fromEnv.mcpServers.luma);
  check(envEntry.env?.LUMA_API_KEY === pageKey, "its env block holds the key");
  check(!envEntry.args.some((a) => a.includes(pageKey)), "its arguments do not (they show in the process list)");
  envEntry.env.LUMA_API_KEY = key;
  await exercise("desktop assistant, bridge, key from the environment", bridgeTransport(envEntry));

  // The https:// form is the same entry with another URL and the internal CA for node.
  const tls = desktop.find((j) => j.mcpServers.luma.args.some((a) => a.startsWith("https://")));
  check(tls !== undefined, "the page has the desktop entry over https://");
  const tlsEntry = tls.mcpServers.luma;
  check(JSON.stringify(tlsEntry.args.filter((a) => !a.startsWith("https://"))) ===
          JSON.stringify(fromEnv.mcpServers.luma.args.filter((a) => a !== pageURL)) &&
        tlsEntry.env?.NODE_EXTRA_CA_CERTS !== undefined,
        "the https:// entry differs only in its URL and NODE_EXTRA_CA_CERTS");

  const fromFile = desktop.find((j) => j.mcpServers.luma.args.includes("--header-file"));
  check(fromFile !== undefined, "the page has the desktop entry with a header file");
  const fileEntry = structuredClone(fromFile.mcpServers.luma);
  const headerFile = path.join(workdir, "luma-headers");
  const shown = section.match(/^ *(X-API-Key: demo-key)$/m);
  check(shown !== null, "the page shows the header file's line");
  writeFileSync(headerFile, shown[1].replace(pageKey, key) + "\n", { mode: 0o600 });
  chmodSync(headerFile, 0o600);
  fileEntry.args = fileEntry.args.map((a) => (a === headerFilePlaceholder ? headerFile : a));
  await exercise("desktop assistant, bridge, header file", bridgeTransport(fileEntry));

  const editor = json.find((j) => j.servers?.luma?.type === "http");
  check(editor !== undefined, "the page has the editor's native HTTP entry");
  const server = editor.servers.luma;
  const inputs = Object.fromEntries((editor.inputs ?? []).map((i) => [i.id, i]));
  const headers = Object.fromEntries(Object.entries(server.headers).map(([name, value]) => [name,
    value.replace(/\$\{input:([^}]+)\}/g, (_, id) => {
      check(inputs[id]?.password === true, `the editor prompts for ${id} as a password`);
      return key;
    })]));
  check(server.url === pageURL, "the editor entry's URL is the page's");
  await exercise("editor, native HTTP", new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } }));

  const cliLine = section.split("\n").find((l) => / mcp add --transport http /.test(l));
  check(cliLine !== undefined, "the page has the command-line assistant's mcp add line");
  const words = shellWords(cliLine.slice(cliLine.indexOf(" mcp add ") + 1), { LUMA_API_KEY: key });
  const cliHeaders = {};
  const positional = [];
  for (let i = 2; i < words.length; i++) {
    if (words[i] === "--transport") check(words[++i] === "http", "the command-line entry uses the HTTP transport");
    else if (words[i] === "--header" || words[i] === "-H") {
      const [name, ...value] = words[++i].split(":");
      cliHeaders[name.trim()] = value.join(":").trim();
    } else if (words[i] === "--scope" || words[i] === "-s") i++;
    else positional.push(words[i]);
  }
  check(positional.length === 2 && positional[1] === pageURL, `the command-line entry names the server and the URL: ${positional}`);
  await exercise("command-line assistant, native HTTP",
                 new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers: cliHeaders } }));
}

// A tool slower than the bridge's wait for the reply's headers (the test's `uptime` takes 3 s):
// with 1 s the call fails the way the page's troubleshooting describes; with the page's
// advice it completes.
async function slowTool() {
  const { json, text } = clientsPage();
  const advised = text.match(/"--headers-timeout", "(\d+)"/);
  check(advised !== null && Number(advised[1]) >= 360,
        `the page advises a headers time-out above install_package's 360 s: ${advised?.[1]}`);
  const base = json.find((j) => j.mcpServers?.luma?.args.some((a) => a.includes("${LUMA_API_KEY}"))).mcpServers.luma;
  const entry = (seconds) => ({ ...base, args: [...base.args, "--headers-timeout", seconds], env: { LUMA_API_KEY: key } });
  const call = { name: "execute_command", arguments: { command: "uptime" } };

  await withClient("bridge waiting 1 s for a 3 s tool", bridgeTransport(entry("1")), async (client, stderr) => {
    let error;
    try {
      await client.callTool(call, undefined, { timeout: 15000 });
    } catch (e) {
      error = e;
    }
    check(error !== undefined && /fetch failed/.test(error.message), `the call fails: ${error?.message}`);
    check(/HeadersTimeoutError/.test(stderr()), "the bridge logs HeadersTimeoutError");
  });
  await withClient(`bridge waiting ${advised[1]} s for a 3 s tool`, bridgeTransport(entry(advised[1])), async (client) => {
    const result = await client.callTool(call, undefined, { timeout: 15000 });
    check(result.isError === false && result.structuredContent?.accepted === true, "the call completes");
  });
  // A call that asks for progress is answered on a stream whose headers come at once: the
  // bridge's wait for them no longer limits it, and the progress reaches the client.
  await withClient("bridge waiting 1 s for a 3 s tool that reports progress", bridgeTransport(entry("1")),
                   async (client) => {
    const messages = [];
    const result = await client.callTool(call, undefined, {
      timeout: 15000, resetTimeoutOnProgress: true, onprogress: (p) => messages.push(p.message),
    });
    check(result.isError === false && result.structuredContent?.accepted === true,
          `the call completes, with progress: ${JSON.stringify(messages)}`);
    check(messages.length >= 2 && messages[0] === "Running execute_command", "the progress came through the bridge");
  });
}

// Starts a bridge that must fail to connect: it has to end on its own within 20 s. Returns its
// standard error.
async function bridgeFails(what, transport) {
  const started = Date.now();
  let stderr = "";
  transport.stderr.on("data", (d) => (stderr += d));
  const client = new Client({ name: "luma-e2e-clients", version: "1.0.0" });
  let error;
  try {
    await withTimeout(client.connect(transport), 20000, what);
  } catch (e) {
    error = e;
  }
  const pid = transport.pid;
  check(error !== undefined && !/no answer within/.test(error.message),
        `${what} fails on its own (${error?.message}) after ${Date.now() - started} ms`);
  check(await gone(pid, 5000), `${what}: the bridge process has ended`);
  await client.close().catch(() => {});
  return stderr;
}

async function bridgeWithoutKey() {
  const stderr = await bridgeFails("the bridge without a key", new StdioClientTransport({ command: process.execPath,
    args: [bridgeScript, url, "--transport", "http-only"], env: bridgeEnv({}), stderr: "pipe" }));
  check(/no OAuth sign-in; send its API key as the header "X-API-Key: KEY"/.test(stderr),
        `the bridge's message says how to send the key:\n${stderr.split("\n").filter((l) => /OAuth|API key/.test(l)).slice(0, 3).join("\n")}`);
}

// The page's https:// entry through a TLS reverse proxy in front of luma (the set-up the
// security model describes) whose certificate comes from a CA of the test's own, made with
// openssl: it works with NODE_EXTRA_CA_CERTS naming the CA, and fails as the troubleshooting
// says without it.
async function httpsEntry() {
  const dir = path.join(workdir, "tls");
  mkdirSync(dir, { recursive: true });
  const openssl = (...args) => {
    const r = spawnSync("openssl", args, { cwd: dir, timeout: 30000, encoding: "utf8" });
    check(r.status === 0, `openssl ${args.slice(0, 2).join(" ")}${r.status === 0 ? "" : `: ${r.error?.message ?? r.stderr}`}`);
  };
  openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "1",
          "-subj", "/CN=luma test CA");
  openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost");
  writeFileSync(path.join(dir, "server.ext"), "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
          "server.pem", "-days", "1", "-extfile", "server.ext");

  const upstream = new URL(url);
  const proxy = https.createServer({ key: readFileSync(path.join(dir, "server.key")),
                                     cert: readFileSync(path.join(dir, "server.pem")) }, (req, res) => {
    const out = http.request({ host: upstream.hostname, port: upstream.port, path: req.url, method: req.method,
                               headers: req.headers, timeout: 20000 }, (up) => {
      res.writeHead(up.statusCode, up.headers);
      up.pipe(res);
    });
    out.on("error", () => res.destroy());
    out.on("timeout", () => out.destroy());
    req.pipe(out);
  });
  // The bridge is given https://localhost: listening on the address that name resolves to first
  // (::1 where the host has IPv6) lets a node without happy eyeballs (18) reach it too.
  await new Promise((resolve) => proxy.listen(0, "localhost", resolve));
  try {
    const { json } = clientsPage();
    const entry = json.find((j) => j.mcpServers?.luma?.args.some((a) => a.startsWith("https://")))?.mcpServers.luma;
    check(entry?.env?.NODE_EXTRA_CA_CERTS !== undefined, "the page has the https:// entry with NODE_EXTRA_CA_CERTS");
    const proxied = `https://localhost:${proxy.address().port}/mcp/tools`;
    const args = entry.args.map((a) => (a.startsWith("https://") ? proxied : a));
    const env = { ...entry.env, LUMA_API_KEY: key, NODE_EXTRA_CA_CERTS: path.join(dir, "ca.pem") };
    await exercise("desktop assistant, bridge, https:// with the internal CA", bridgeTransport({ ...entry, args, env }));

    delete env.NODE_EXTRA_CA_CERTS;
    const stderr = await bridgeFails("the bridge without NODE_EXTRA_CA_CERTS", bridgeTransport({ ...entry, args, env }));
    check(/unable to verify the first certificate/.test(stderr), `the bridge says it cannot verify the certificate:\n${stderr}`);
  } finally {
    proxy.closeAllConnections?.();
    proxy.close();
  }
}

// The bridge's HTTP client is undici 6 (package.json overrides the undici 7 that mcp-remote asks
// for, which needs node 20.18.1, so that the bridge also runs on Debian 12's node 18). undici 6
// needs node 18.17 or later: exit 77 ("skipped") on an older one.
const [major, minor] = process.versions.node.split(".").map(Number);
if (major < 18 || (major === 18 && minor < 17)) {
  console.error(`mcp-remote ${bridgeVersion} (with undici 6) needs node 18.17 or later; this is node ${process.versions.node}`);
  process.exit(77);
}

const run = { snippets, slow_tool: slowTool, https: httpsEntry, bridge_without_key: bridgeWithoutKey }[mode];
if (!run) {
  console.error(`unknown mode ${mode}`);
  process.exit(2);
}
run().then(
  () => process.exit(0),
  (e) => {
    console.error(e?.stack ?? String(e));
    process.exit(1);
  },
);
