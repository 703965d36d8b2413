#include "mcp/tasks/task_methods.h"

#include <array>
#include <optional>
#include <utility>

#include "base/call_control.h"
#include "base/log.h"
#include "base/format.h"
#include "base/time.h"
#include "mcp/calls/tool_call.h"
#include "mcp/catalog/tool_envelope.h"
#include "mcp/policy/access_policy.h"
#include "mcp/policy/audit_log.h"
#include "mcp/policy/call_shares.h"
#include "mcp/policy/request_log.h"
#include "mcp/tasks/task_store.h"

namespace luma {

namespace {

constexpr std::string_view kTasksExtension = "io.modelcontextprotocol/tasks";
constexpr std::string_view kRelatedTask = "io.modelcontextprotocol/related-task";
// How long a cancelled read-only program gets between SIGTERM and SIGKILL.
constexpr std::chrono::milliseconds kCancelGrace{2000};
// The error for a request that needs a client capability it did not declare.
constexpr int kMissingRequiredClientCapability = -32021;

const json::object* objectMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? v->if_object() : nullptr;
}

// Whether the stateless request's own capabilities name the tasks extension.
bool declaresTasksExtension(const json::object& params) {
  const json::object* meta = objectMember(params, "_meta");
  const json::object* capabilities = meta ? objectMember(*meta, kMetaClientCapabilities) : nullptr;
  const json::object* extensions = capabilities ? objectMember(*capabilities, "extensions") : nullptr;
  return extensions && extensions->contains(kTasksExtension);
}

std::string ownerOf(const KeyGrant* caller) { return caller ? caller->name : std::string(); }

bool isToolError(const json::value& result) {
  const json::object* o = result.if_object();
  const json::value* isError = o ? o->if_contains("isError") : nullptr;
  return isError && isError->is_bool() && isError->get_bool();
}

// Whether a cancelled task's tool runs on to its own end: it had begun to change the host.
bool runsOnAfterCancel(const TaskView& task) { return task.changesHost && task.hostChangeBegun; }

// The status a client of `revision` is shown. In 2025-11-25 a cancelled task stays cancelled,
// and a tool result with isError is a failure. Later revisions cancel cooperatively: a tool that
// has begun to change the host is not cut short, so its task ends as its run does; there only a
// JSON-RPC error is a failure.
std::string_view statusOf(const TaskView& task, ProtocolRevision revision) {
  const bool modern = hasTasksExtension(revision);
  if (task.cancelRequested && (!modern || !runsOnAfterCancel(task))) return "cancelled";
  if (!task.finished()) return "working";
  if (std::holds_alternative<JSONRPCError>(*task.outcome)) return "failed";
  if (!modern && isToolError(std::get<json::value>(*task.outcome))) return "failed";
  return "completed";
}

std::string statusMessageOf(const TaskView& task, std::string_view status) {
  if (status == "working") return task.progress;
  if (status == "cancelled") {
    if (runsOnAfterCancel(task))
      return task.finished() ? "Cancelled by request; the tool was not cut short and has ended: tasks/result gives "
                               "its outcome"
                             : "Cancelled by request; the tool changes the host and is not cut short: tasks/result "
                               "gives its outcome once it has ended";
    if (task.changesHost && task.started)
      return "Cancelled by request; the tool was stopped before it changed the host";
    return "Cancelled by request";
  }
  if (status == "failed") {
    if (const auto* error = std::get_if<JSONRPCError>(task.outcome.get())) return error->Message;
    return "The tool reported an error";
  }
  return {};
}

// The task as `revision` writes it (2025-11-25: ttl, pollInterval; later: ttlMs, pollIntervalMs,
// and the outcome of a task that has one: its error, or its result as the member "result" left
// empty here, which `heldResult` fills when the reply is written).
json::object taskJSON(const TaskView& task, ProtocolRevision revision) {
  const bool modern = hasTasksExtension(revision);
  const std::string_view status = statusOf(task, revision);
  json::object o;
  o["taskId"] = task.id;
  o["status"] = status;
  std::string message = statusMessageOf(task, status);
  if (!message.empty()) o["statusMessage"] = std::move(message);
  o["createdAt"] = formatRFC3339Nano(task.createdAt);
  o["lastUpdatedAt"] = formatRFC3339Nano(task.lastUpdatedAt);
  o[modern ? "ttlMs" : "ttl"] = task.ttl.count();
  o[modern ? "pollIntervalMs" : "pollInterval"] = kTaskPollInterval.count();
  if (modern && task.finished() && status != "cancelled") {
    if (const auto* error = std::get_if<JSONRPCError>(task.outcome.get())) {
      json::object e;
      e["code"] = error->Code;
      e["message"] = error->Message;
      if (error->Data) e["data"] = *error->Data;
      o["error"] = std::move(e);
    } else {
      o["result"] = json::object();
    }
  }
  return o;
}

// The result object of a finished task's outcome, held where the task keeps it (empty: none).
HeldValue heldResult(const TaskView& task) {
  const json::value* result = task.outcome ? std::get_if<json::value>(task.outcome.get()) : nullptr;
  const json::object* object = result ? result->if_object() : nullptr;
  if (!object) return {};
  return HeldValue{task.outcome, object};
}

// heldResult with a hold on its bytes among `owner`'s replies in flight, for as long as the
// reply holds it; nullopt when the owner's replies already hold too much.
std::optional<HeldValue> heldForReply(TaskReplyBytes& inFlight, const std::string& owner, const TaskView& task) {
  HeldValue held = heldResult(task);
  if (!held.value) return held;
  std::shared_ptr<const void> hold = inFlight.hold(owner, task.outcomeBytes);
  if (!hold) return std::nullopt;
  auto both = std::make_shared<std::pair<std::shared_ptr<const void>, std::shared_ptr<const void>>>(
      std::move(held.owner), std::move(hold));
  held.owner = std::shared_ptr<const void>(both, held.value);
  return held;
}

JSONRPCError notFound() { return JSONRPCError{rpc::kInvalidParams, "Failed to retrieve task: Task not found"}; }

// What a plain call would have answered, with the task named in its result's _meta (2025-11-25's
// tasks/result). The result is written from where the task holds it unless it has a _meta of its
// own, which gains the task's member.
ServerReply resultReply(const CallReplies& replies, TaskReplyBytes& inFlight, const std::string& owner,
                        const JSONRPCRequest& call, const std::string& peer, const TaskView& task,
                        ProtocolRevision revision) {
  json::object related;
  related["taskId"] = task.id;
  json::object meta;
  meta[kRelatedTask] = std::move(related);
  const HeldValue unheld = heldResult(task);
  if (unheld.value && !unheld.value->contains("_meta")) {
    std::optional<HeldValue> held = heldForReply(inFlight, owner, task);
    if (!held) return replies.busy(call.ID, kTaskRepliesBusy);
    json::object result;
    result["_meta"] = std::move(meta);
    return replies.finishedHolding(call, peer, std::move(result), "", *held, revision, {});
  }
  MethodOutcome outcome = *task.outcome;
  if (json::value* result = std::get_if<json::value>(&outcome); result && result->is_object()) {
    json::value& own = result->get_object()["_meta"];
    if (!own.is_object()) own = json::object();
    own.get_object()[kRelatedTask] = std::move(meta.begin()->value());
  }
  return replies.finished(call, peer, std::move(outcome), revision);
}

// tasks/get and tasks/cancel's task: its outcome, if it is shown, written from where it is held.
ServerReply taskReply(const TaskServices& services, const std::string& owner, const JSONRPCRequest& call,
                      const std::string& peer, const TaskView& task, ProtocolRevision revision) {
  json::object o = taskJSON(task, revision);
  if (!o.contains("result")) return services.replies.finished(call, peer, json::value(std::move(o)), revision);
  std::optional<HeldValue> held = heldForReply(*services.store->replyBytes(), owner, task);
  if (!held) return services.replies.busy(call.ID, kTaskRepliesBusy);
  return services.replies.finishedHolding(call, peer, std::move(o), "result", *held, revision, {});
}

// How the request that created a task in the tasks extension has been answered: each way is taken
// once, by whoever comes first.
enum class Answered { Not, WithTask, WithResult, Busy };

bool answer(std::atomic<Answered>& answered, Answered how) {
  Answered expected = Answered::Not;
  return answered.compare_exchange_strong(expected, how);
}

// Runs the task's tool on the worker thread and ends the task with its outcome. `answered`: how
// its creating request was answered (null: with the task, at once).
void runTask(const TaskCall& task, const TaskStore::Created& created, const ToolDeclaration& tool,
             const std::atomic<Answered>* answered) {
  TaskStore& store = *task.services.store;
  const std::string& id = created.view.id;
  if (!store.start(id)) {
    // Cancelled while it waited for a thread: it never runs.
    log::print("[MCP] Task {} ({}) cancelled before it started", id, tool.name);
    task.record(ToolCallRecord::Outcome::Cancelled);
    store.finish(id, JSONRPCError{rpc::kServerError, "Cancelled before the tool started"});
    return;
  }
  created.control->setProgressSink(
      [store = task.services.store, id](std::string_view message) { store->setProgress(id, message); });
  CallControlScope scope(created.control.get());
  // A call that changes the host leaves a trace before it runs, as a plain call does.
  if (tool.effects.changesHost && !task.record(ToolCallRecord::Outcome::Started)) {
    // mcp.audit_required: no host change without its trace in the audit file.
    created.control->setProgressSink(nullptr);
    log::print("[MCP] Task {} ({}) refused: its audit record could not be written", id, tool.name);
    store.finish(id, JSONRPCError{rpc::kServerError, std::string(kAuditRequiredMessage)});
    task.record(ToolCallRecord::Outcome::RPCError);
    return;
  }
  std::variant<ToolRun, JSONRPCError> run = runNamedTool(task.services.tools, paramsOf(*task.call));
  MethodOutcome outcome =
      std::holds_alternative<JSONRPCError>(run)
          ? MethodOutcome(std::get<JSONRPCError>(std::move(run)))
          : wrapToolOutcome(std::get<ToolRun>(run).tool->style, std::move(std::get<ToolRun>(run).outcome));
  created.control->setProgressSink(nullptr);
  // A task cancelled before its tool began to change the host was cut short: recorded as
  // cancelled, as a plain call would be. Host-changing work that has begun runs to its end and
  // keeps its own outcome.
  task.record(created.control->cancelled() && !created.control->hostChangeBegun() ? ToolCallRecord::Outcome::Cancelled
                                                                                  : recordedOutcome(outcome));
  // Finishing hands the outcome to the creating request if it still waits: a call answered with
  // its result was never a task to its client.
  store.finish(id, std::move(outcome));
  if (!answered || answered->load() != Answered::WithResult)
    log::print("[MCP] Task {} ({}) ended for {}", id, tool.name, task.peer);
}

// The reply that shows a new task to the client that created it.
ServerReply createdReply(const CallReplies& replies, const JSONRPCRequest& call, const std::string& peer,
                         ProtocolRevision revision, const TaskView& view) {
  log::print("[MCP] Task {} ({}) created for {}", view.id, view.tool, peer);
  json::object result;
  std::string_view resultType = "complete";
  if (hasTasksExtension(revision)) {
    result = taskJSON(view, revision);
    resultType = "task";
  } else {
    result["task"] = taskJSON(view, revision);
  }
  return replies.finished(call, peer, json::value(std::move(result)), revision, {.resultType = resultType});
}

// The reply of a call that ended within the grace: its outcome, as a plain call answers it.
ServerReply directReply(const CallReplies& replies, const JSONRPCRequest& call, const std::string& peer,
                        ProtocolRevision revision, const TaskView& view) {
  HeldValue held = heldResult(view);
  if (held.value) return replies.finishedHolding(call, peer, json::object(), "", held, revision, {});
  return replies.finished(call, peer, *view.outcome, revision);
}

}  // namespace

std::optional<TaskMethod> taskMethodOf(std::string_view method, ProtocolRevision revision, bool keyed) {
  const bool core = hasTaskAugmentedCalls(revision);
  if (!core && !hasTasksExtension(revision)) return std::nullopt;
  if (method == "tasks/get") return TaskMethod::Get;
  if (method == "tasks/cancel") return TaskMethod::Cancel;
  if (core && method == "tasks/result") return TaskMethod::Result;
  if (core && keyed && method == "tasks/list") return TaskMethod::List;
  if (!core && method == "tasks/update") return TaskMethod::Update;
  return std::nullopt;
}

std::optional<TaskWish> taskWishOf(const json::object& params, ProtocolRevision revision) {
  if (hasTasksExtension(revision)) {
    if (declaresTasksExtension(params)) return TaskWish{};
    return std::nullopt;
  }
  if (!hasTaskAugmentedCalls(revision)) return std::nullopt;
  const json::object* task = objectMember(params, "task");
  if (!task) return std::nullopt;
  TaskWish wish;
  const json::value* ttl = task->if_contains("ttl");
  if (ttl && ttl->is_number()) {
    std::error_code ec;
    double ms = ttl->to_number<double>(ec);
    if (!ec && ms >= 0 && ms < 1e12) wish.ttl = std::chrono::milliseconds(static_cast<int64_t>(ms));
  }
  return wish;
}

bool startToolTask(const TaskCall& task, const ToolDeclaration* tool, const TaskWish& wish, ReplyFunction& replyTo,
                   const BlockingRunner& runBlocking) {
  const JSONRPCRequest& call = *task.call;
  const CallReplies& replies = task.services.replies;
  if (!tool) return false;  // answered as an unknown tool
  if (!tool->runsLong) {
    if (hasTasksExtension(task.revision)) return false;  // the server's choice: a plain call
    replyTo(replies.finished(
        call, task.peer,
        JSONRPCError{rpc::kMethodNotFound, "Tool " + std::string(tool->name) + " does not run as a task"},
        task.revision));
    task.record(ToolCallRecord::Outcome::RPCError);
    return true;
  }
  const std::string owner = ownerOf(task.caller);
  std::shared_ptr<CallShares::Lease> place = task.services.shares->acquire(owner);
  if (!place) {
    replyTo(replies.busy(call.ID));
    task.record(ToolCallRecord::Outcome::Busy);
    return true;
  }
  std::shared_ptr<TaskStore> store = task.services.store;
  // In the extension the server decides whether a call becomes a task: one that ends within the
  // grace is answered with its result and leaves no task behind (nor takes room from its owner's
  // tasks); one still running then is answered with its task. The wait is set up before the tool
  // can end. It holds the store by a plain pointer, never a share (the store holds the wait): the
  // store calls it from its own finish() or watch, so the store is there while it runs.
  const bool graced =
      hasTasksExtension(task.revision) && store->limits().answerGrace > std::chrono::milliseconds::zero();
  TaskStore::Created created =
      store->create(owner, std::string(tool->name), tool->effects.changesHost, wish.ttl, graced);
  const std::string& id = created.view.id;
  std::shared_ptr<std::atomic<Answered>> answered;
  auto reply = std::make_shared<ReplyFunction>(std::move(replyTo));
  if (graced) {
    answered = std::make_shared<std::atomic<Answered>>(Answered::Not);
    auto waiter = [replies, held = task.call, peer = task.peer, revision = task.revision, tasks = store.get(), reply,
                   answered](const TaskView& view) {
      if (!answer(*answered, view.finished() ? Answered::WithResult : Answered::WithTask)) return;
      if (!view.finished()) {
        tasks->show(view.id);
        return (*reply)(createdReply(replies, *held, peer, revision, view));
      }
      tasks->discard(view.id);
      (*reply)(directReply(replies, *held, peer, revision, view));
    };
    store->whenFinishedWithin(id, store->limits().answerGrace, std::move(waiter));
  }
  // Work the pool drops unrun (it stops) still ends its task, so that nobody waits for it.
  auto unran = std::shared_ptr<void>(nullptr, [store, id](void*) {
    store->finish(id, JSONRPCError{rpc::kServerError, "The server stopped before the tool ran"});
  });
  bool queued =
      runBlocking([task, created, tool, place, unran, answered] { runTask(task, created, *tool, answered.get()); });
  if (!queued) {
    store->discard(id);
    if (!answered || answer(*answered, Answered::Busy)) {
      (*reply)(replies.busy(call.ID));
      task.record(ToolCallRecord::Outcome::Busy);
    }
    return true;
  }
  if (!answered) (*reply)(createdReply(replies, call, task.peer, task.revision, created.view));
  return true;
}

namespace {

// The error of a stateless request for a task method that does not declare the extension.
JSONRPCError missingTasksExtension() {
  json::object required, extensions;
  extensions[kTasksExtension] = json::object();
  required["extensions"] = std::move(extensions);
  json::object data;
  data["requiredCapabilities"] = std::move(required);
  return JSONRPCError{kMissingRequiredClientCapability, "Missing required client capability",
                      json::value(std::move(data))};
}

// tasks/cancel: the task as it now stands, or an acknowledgement in the extension.
MethodOutcome cancelTask(TaskStore& store, const std::string& owner, const std::string& id, const std::string& peer,
                         ProtocolRevision revision) {
  TaskStore::Cancelled cancelled = store.cancel(owner, id, kCancelGrace);
  if (cancelled.outcome == TaskStore::CancelOutcome::NotFound) return notFound();
  if (cancelled.outcome == TaskStore::CancelOutcome::Requested)
    log::print("[MCP] Task {} ({}) cancelled by {}", id, cancelled.view.tool, peer);
  if (hasTasksExtension(revision)) return json::value(json::object());  // an acknowledgement
  if (cancelled.outcome == TaskStore::CancelOutcome::AlreadyEnded)
    return JSONRPCError{rpc::kInvalidParams, "Cannot cancel task: already in terminal status '" +
                                                 std::string(statusOf(cancelled.view, revision)) + "'"};
  return json::value(taskJSON(cancelled.view, revision));
}

// tasks/result: answered once the task has ended; the reply may then come from the worker that
// ends it. A wait that outlasts the store's deadline (or whose client has gone) is answered with
// an error that sends the client back to polling: a result here would read as the tool's own.
void answerWhenFinished(const TaskServices& services, const JSONRPCRequest& call, const std::string& owner,
                        const std::string& id, const std::string& peer, ProtocolRevision revision,
                        std::shared_ptr<const std::atomic<bool>> clientGone, ReplyFunction replyTo) {
  auto held = std::make_shared<ReplyFunction>(std::move(replyTo));
  // Holds the replies, never the store: a waiter may be the last thing the watch thread lets go.
  auto waiter = [replies = services.replies, inFlight = services.store->replyBytes(), owner, call, peer, revision,
                 held](const TaskView& task) {
    if (!task.finished())
      return (*held)(
          replies.finished(call, peer, JSONRPCError{rpc::kServerError, std::string(kTaskStillWorking)}, revision));
    (*held)(resultReply(replies, *inFlight, owner, call, peer, task, revision));
  };
  TaskStore::Waited waited = services.store->whenFinished(owner, id, waiter, std::move(clientGone));
  switch (waited.outcome) {
    case TaskStore::WaitOutcome::NotFound:
      return (*held)(services.replies.finished(call, peer, notFound(), revision));
    case TaskStore::WaitOutcome::Ready:
      return waiter(waited.view);
    case TaskStore::WaitOutcome::TooManyWaiting:
      return (*held)(services.replies.busy(call.ID, "Server busy: too many requests wait for this task"));
    case TaskStore::WaitOutcome::Waiting:
      return;
  }
}

}  // namespace

void answerTaskMethod(const TaskServices& services, const JSONRPCRequest& call, TaskMethod method,
                      const std::string& peer, const KeyGrant* caller, ProtocolRevision revision,
                      std::shared_ptr<const std::atomic<bool>> clientGone, ReplyFunction replyTo) {
  const json::object& params = paramsOf(call);
  auto answer = [&](MethodOutcome outcome) {
    replyTo(services.replies.finished(call, peer, std::move(outcome), revision));
  };
  if (hasTasksExtension(revision) && !declaresTasksExtension(params)) return answer(missingTasksExtension());
  TaskStore& store = *services.store;
  const std::string owner = ownerOf(caller);
  if (method == TaskMethod::List) {
    if (params.contains("cursor")) return answer(JSONRPCError{rpc::kInvalidParams, "Invalid cursor"});
    json::array tasks;
    for (const TaskView& task : store.list(owner)) tasks.emplace_back(taskJSON(task, revision));
    json::object result;
    result["tasks"] = std::move(tasks);
    return answer(json::value(std::move(result)));
  }
  const json::value* idValue = params.if_contains("taskId");
  if (!idValue || !idValue->is_string())
    return answer(JSONRPCError{rpc::kInvalidParams, "Missing or invalid 'taskId' parameter"});
  const std::string id(idValue->get_string());

  switch (method) {
    case TaskMethod::Get: {
      std::optional<TaskView> task = store.get(owner, id);
      if (!task) return answer(notFound());
      return replyTo(taskReply(services, owner, call, peer, *task, revision));
    }
    case TaskMethod::Update:
      // No task here ever waits for input: responses are acknowledged and left unused.
      if (!store.get(owner, id)) return answer(notFound());
      return answer(json::value(json::object()));
    case TaskMethod::Cancel:
      return answer(cancelTask(store, owner, id, peer, revision));
    case TaskMethod::Result:
      return answerWhenFinished(services, call, owner, id, peer, revision, std::move(clientGone), std::move(replyTo));
    case TaskMethod::List:
      break;
  }
}

void addTaskCapabilities(json::object& capabilities, ProtocolRevision revision, bool keyed) {
  if (hasTaskAugmentedCalls(revision)) {
    json::object tasks, requests, tools;
    // Where every caller is the same owner, a list would show each caller the others' tasks.
    if (keyed) tasks["list"] = json::object();
    tasks["cancel"] = json::object();
    tools["call"] = json::object();
    requests["tools"] = std::move(tools);
    tasks["requests"] = std::move(requests);
    capabilities["tasks"] = std::move(tasks);
  } else if (hasTasksExtension(revision)) {
    json::object extensions;
    extensions[kTasksExtension] = json::object();
    capabilities["extensions"] = std::move(extensions);
  }
}

}  // namespace luma
