// A long tool call through the official MCP TypeScript SDK client (1.x), with the client's own
// default request time-out (60 s) reset by each progress notification.
//
//   node long_calls.mjs URL KEY PACKAGE
//
// Installs PACKAGE (dry_run "false") with an onprogress handler and resetTimeoutOnProgress, and
// checks that the result is the finished install and that the progress told the phases and
// apt's own Unpacking/Setting up lines. Prints each progress message and what it checked; exits
// 0 when every check held, 1 otherwise.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, key, pkg] = process.argv.slice(2);

function check(condition, what) {
  if (!condition) throw new Error(`check failed: ${what}`);
  console.log(`ok: ${what}`);
}

async function main() {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { "X-API-Key": key } },
  });
  const client = new Client({ name: "luma-e2e-long", version: "1.0.0" });
  await client.connect(transport);

  const messages = [];
  let last = 0;
  let increasing = true;
  const started = Date.now();
  const result = await client.callTool({ name: "install_package", arguments: { package: pkg, dry_run: "false" } },
                                       undefined, {
                                         resetTimeoutOnProgress: true,
                                         onprogress: (p) => {
                                           if (!(p.progress > last)) increasing = false;
                                           last = p.progress;
                                           messages.push(p.message);
                                           console.log(`progress ${p.progress}: ${p.message}`);
                                         },
                                       });
  const seconds = (Date.now() - started) / 1000;
  check(seconds > 60, `the call outlasted the client's 60 s time-out (${seconds.toFixed(0)} s)`);
  check(!result.isError, "the install succeeded");
  const outcome = JSON.parse(result.content[0].text);
  check(outcome.installed === true && outcome.status === "installed", `the result is the finished install (${outcome.status})`);
  check(increasing, "progress always increased");
  check(messages.some((m) => /^Checking what installing/.test(m)), "progress told the dry run");
  check(messages.some((m) => m.startsWith(`Unpacking ${pkg} `)), "progress carried apt's Unpacking line");
  check(messages.some((m) => m.startsWith(`Setting up ${pkg} `)), "progress carried apt's Setting up line");
  await client.close();
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(e?.stack ?? String(e));
    process.exit(1);
  },
);
