// Installs a package through a task with the 2.x client package, at one protocol revision, and
// checks that another key cannot see the task.
//
//   node tasks.mjs URL KEY OTHER_KEY REVISION
//     REVISION "2025-11-25": the task capability and execution.taskSupport are offered;
//     tools/call with a task member returns the task at once (checked against the client's own
//     CreateTaskResult schema); tasks/get is polled until the task has completed; tasks/result
//     gives the install's result, naming the task; tasks/list holds the task.
//     REVISION "2026-07-28": the client declares the tasks extension; tools/call answers
//     resultType "task"; tasks/get is polled until it carries the install's result.
//   In both, every request has a time-out of a few seconds, far below the install's duration:
//   no request waits for the install. OTHER_KEY's client gets "Task not found" for the same id
//   from every task method it has, and tasks/list (2025-11-25) does not show the task.
//
// Prints what it checked; exits 0 when every check held, 1 otherwise.
import "./node20.mjs";  // first: on an older node it runs this script again under node 22
import { Client, StreamableHTTPClientTransport, specTypeSchemas as resultSchemas } from "@modelcontextprotocol/client";

const [url, key, otherKey, revision] = process.argv.slice(2);
const requestTimeout = 3000;
const tasksExtension = "io.modelcontextprotocol/tasks";

function check(condition, what) {
  if (!condition) throw new Error(`check failed: ${what}`);
  console.log(`ok: ${what}`);
}

// A result schema that takes the result as it came (the 2026-07-28 task shapes are checked here).
const asIs = { "~standard": { version: 1, vendor: "luma-e2e", validate: (value) => ({ value }) } };

async function connect(withKey) {
  const options = {};
  if (revision === "2026-07-28") {
    options.versionNegotiation = { mode: { pin: revision } };
    options.extensions = [{ id: tasksExtension, setup: (ctx) => ctx.acceptResultType("tools/call", "task") }];
  } else {
    options.supportedProtocolVersions = [revision];
  }
  const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers: { "X-API-Key": withKey } } });
  const client = new Client({ name: "luma-e2e-tasks", version: "1.0.0" }, options);
  await client.connect(transport);
  check(client.getNegotiatedProtocolVersion() === revision, `connected at ${revision} (${withKey === key ? "owner" : "other key"})`);
  return client;
}

async function notFound(promise, what) {
  try {
    await promise;
  } catch (e) {
    check(e.code === -32602 && /Task not found/.test(e.message), `${what}: Task not found (${e.message})`);
    return;
  }
  throw new Error(`${what}: answered`);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
  const client = await connect(key);
  const other = await connect(otherKey);
  const modern = revision === "2026-07-28";
  const getSchema = modern ? asIs : resultSchemas.GetTaskResult;
  const install = { name: "install_package", arguments: { package: "htop", dry_run: "false" } };

  if (modern) {
    const found = await client.discover();
    check(found.capabilities?.extensions?.[tasksExtension] !== undefined, "server/discover names the tasks extension");
  } else {
    const tasks = client.getServerCapabilities()?.tasks;
    check(tasks?.requests?.tools?.call !== undefined && tasks?.cancel !== undefined && tasks?.list !== undefined,
          "initialize offers tasks for tools/call, tasks/cancel and tasks/list");
    const { tools } = await client.listTools();
    const long = tools.filter((t) => t.execution?.taskSupport === "optional").map((t) => t.name);
    check(["install_package", "execute_command", "top_directories", "host_logs"].every((t) => long.includes(t)),
          `tools/list names the tools that run as tasks (${long.join(", ")})`);
    check(tools.find((t) => t.name === "list_commands").execution === undefined, "a quick tool names none");
  }

  const started = Date.now();
  const params = modern ? install : { ...install, task: { ttl: 600000 } };
  const created = await client.request({ method: "tools/call", params }, modern ? asIs : resultSchemas.CreateTaskResult,
                                       { timeout: requestTimeout });
  const task = modern ? created : created.task;
  if (modern) check(created.resultType === "task" && typeof created.ttlMs === "number", "tools/call answers a task");
  check(task.status === "working" && typeof task.taskId === "string", `the task ${task.taskId} is working`);
  const taskId = task.taskId;

  let state;
  let polls = 0;
  for (;;) {
    state = await client.request({ method: "tasks/get", params: { taskId } }, getSchema, { timeout: requestTimeout });
    ++polls;
    if (state.status !== "working") break;
    if (polls === 1) {
      await notFound(other.request({ method: "tasks/get", params: { taskId } }, getSchema, { timeout: requestTimeout }),
                     "another key's tasks/get while it runs");
    }
    await sleep(Math.min(modern ? state.pollIntervalMs : state.pollInterval, 1000));
  }
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  check(state.status === "completed", `the task completed after ${seconds} s and ${polls} polls (${state.statusMessage ?? ""})`);

  let result;
  if (modern) {
    result = state.result;
  } else {
    result = await client.request({ method: "tasks/result", params: { taskId } }, resultSchemas.CallToolResult,
                                  { timeout: requestTimeout });
    check(result._meta?.["io.modelcontextprotocol/related-task"]?.taskId === taskId, "tasks/result names its task");
    const { tasks } = await client.request({ method: "tasks/list", params: {} }, resultSchemas.ListTasksResult,
                                           { timeout: requestTimeout });
    check(tasks.some((t) => t.taskId === taskId), "tasks/list holds the task");
    const seen = await other.request({ method: "tasks/list", params: {} }, resultSchemas.ListTasksResult,
                                     { timeout: requestTimeout });
    check(!seen.tasks.some((t) => t.taskId === taskId), "another key's tasks/list does not");
    await notFound(other.request({ method: "tasks/result", params: { taskId } }, resultSchemas.CallToolResult,
                                 { timeout: requestTimeout }), "another key's tasks/result");
  }
  const text = result?.content?.[0]?.text ?? "";
  check(result?.isError === false && result?.structuredContent?.status === "installed" && result.structuredContent.installed === true &&
          text.includes("htop"),
        "the result is the install's");
  await notFound(other.request({ method: "tasks/get", params: { taskId } }, getSchema, { timeout: requestTimeout }),
                 "another key's tasks/get");
  await notFound(other.request({ method: "tasks/cancel", params: { taskId } }, asIs, { timeout: requestTimeout }),
                 "another key's tasks/cancel");
  await client.close();
  await other.close();
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(e?.stack ?? String(e));
    process.exit(1);
  });
