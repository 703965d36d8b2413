// Two clients of the official MCP TypeScript client (2.x) on one luma endpoint, the same key (or
// none, from the same address): each calls host_logs for a unit of its own, with the same request
// id, as every client numbers its requests from the same start. Client A aborts its call after
// ~1 s; client B's call must still complete with its own result.
//
//   node cancel_sessions.mjs URL KEY MODE
//
// KEY "" sends none. MODE "plain": one JSON reply per call; "streamed": both calls ask for
// progress, so each is answered on an event stream. Prints what it checked; exits 0 when every
// check held, 1 otherwise.
import { Client, StreamableHTTPClientTransport } from "@modelcontextprotocol/client";

const [url, key, mode] = process.argv.slice(2);

function check(condition, what) {
  if (!condition) throw new Error(`check failed: ${what}`);
  console.log(`ok: ${what}`);
}

async function connect(name) {
  const headers = key ? { "X-API-Key": key } : {};
  const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
  const client = new Client({ name, version: "1.0.0" });
  await client.connect(transport);
  return { client, transport };
}

async function main() {
  const a = await connect("luma-e2e-a");
  const b = await connect("luma-e2e-b");
  check(a.client.getNegotiatedProtocolVersion() === "2025-11-25", "both clients speak 2025-11-25");
  check(a.transport.sessionId && b.transport.sessionId && a.transport.sessionId !== b.transport.sessionId,
        "each client got a session id of its own");

  const progress = { a: 0, b: 0 };
  const options = (who, signal) => ({
    signal,
    ...(mode === "streamed" ? { onprogress: () => ++progress[who] } : {}),
  });
  const aborter = new AbortController();
  const started = Date.now();
  const callB = b.client.callTool({ name: "host_logs", arguments: { unit: "b.service" } }, options("b"));
  const callA = a.client.callTool({ name: "host_logs", arguments: { unit: "a.service" } }, options("a", aborter.signal));
  setTimeout(() => aborter.abort("A gives up"), 1000);

  let aborted;
  try {
    await callA;
  } catch (e) {
    aborted = e;
  }
  check(aborted !== undefined, `A's call ended by its abort (${aborted})`);
  const result = await callB;
  const seconds = (Date.now() - started) / 1000;
  const text = result.content?.[0]?.text ?? "";
  check(!result.isError, `B's call succeeded (${text.slice(0, 120)})`);
  check(text.includes("b.service") && !text.includes("a.service"), "B's result holds B's own logs");
  check(seconds >= 2, `B's call ran its whole course (${seconds.toFixed(1)} s)`);
  if (mode === "streamed") check(progress.b >= 1, `B got its progress (${progress.b} message(s))`);
  await a.client.close();
  await b.client.close();
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(e?.stack ?? String(e));
    process.exit(1);
  },
);
