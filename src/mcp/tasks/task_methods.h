// Tool calls that run as tasks, and the methods a client follows them with, as each protocol
// revision frames them:
// - 2025-11-25: a tools/call with a "task" member in its params runs as a task (for the tools
//   that list execution.taskSupport "optional"); tasks/get, tasks/result (waits for the end),
//   tasks/list and tasks/cancel; the tasks capability in initialize.
// - 2026-07-28 and later: a tools/call whose client declares the io.modelcontextprotocol/tasks
//   extension in its request's capabilities runs as a task when its tool can run long; a call
//   that ends within the store's answerGrace is answered with its result, as a plain call, and
//   leaves no task; one still running then is answered with its task (resultType "task");
//   tasks/get carries the outcome once there is one; tasks/cancel
//   acknowledges, and so does tasks/update (no tool of this server asks its client for input).
//   server/discover names the extension.
// Every other revision, and a request that declares none, sees none of it.
//
// A task runs its tool on a worker thread with a CallControl of its own, under the same bounds
// as a plain call (the key's share of the places, the worker pool's queue), and is recorded in
// the audit trail as the plain call would be. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "http/http_message.h"
#include "mcp/calls/call_reply.h"
#include "mcp/catalog/tool_catalog.h"
#include "mcp/protocol/jsonrpc.h"
#include "mcp/protocol/protocol_revision.h"
#include "mcp/policy/tool_call_record.h"

namespace luma {

struct KeyGrant;
class CallShares;
class TaskStore;
using BlockingRunner = std::function<bool(std::function<void()>)>;

// What the task methods use of the server: copied into every task, so that a task never refers
// back to the server that started it.
struct TaskServices {
  std::shared_ptr<TaskStore> store;
  // The places for tool calls: a task takes one as a plain call does.
  std::shared_ptr<CallShares> shares;
  CallReplies replies;
  // What a task's tool is given; access was decided before the task was created.
  ToolContext tools;
};

// The suggested time between two polls of a task.
inline constexpr std::chrono::milliseconds kTaskPollInterval{2000};

// The tasks/* methods.
enum class TaskMethod { Get, Result, List, Cancel, Update };

// The task method `method` names in `revision`, or nullopt (not a task method there). tasks/list
// only where callers are told apart (`keyed`), as the capabilities announce it.
std::optional<TaskMethod> taskMethodOf(std::string_view method, ProtocolRevision revision, bool keyed);

// Whether a tools/call with `params` asks, in `revision`, to run as a task; and the
// time-to-live it asks for (2025-11-25's task.ttl, in milliseconds) if any.
struct TaskWish {
  std::optional<std::chrono::milliseconds> ttl;
};
std::optional<TaskWish> taskWishOf(const json::object& params, ProtocolRevision revision);

// What starting a task needs of the request path.
struct TaskCall {
  TaskServices services;
  std::shared_ptr<const JSONRPCRequest> call;  // a tools/call
  std::string peer;                            // escaped, for the log
  const KeyGrant* caller = nullptr;            // null: a server without keys
  ProtocolRevision revision = ProtocolRevision::V2025_11_25;
  // Records the call in the audit trail with its outcome, as the request path records a plain
  // call; may be called from the worker thread. False when the audit file must hold the record
  // and could not take it (mcp.audit_required).
  std::function<bool(ToolCallRecord::Outcome)> record;
};

// Answers a tools/call that asked for a task (taskWishOf) of the tool `tool` (null: none of that
// name), which the caller may call. A tool that cannot run as a task (not runsLong) is refused in 2025-11-25
// (-32601) and answered as a plain call in later revisions: `plainCall` then runs and the
// function returns false. Otherwise the task is created, its tool queued, and `reply` gets the
// task at once (or the busy reply when no place is free); returns true.
bool startToolTask(const TaskCall& task, const ToolDeclaration* tool, const TaskWish& wish, ReplyFunction& reply,
                   const BlockingRunner& runBlocking);

// The error (-32000) to a tasks/result that waited for its task past the store's deadline, or
// whose client has gone (that reply is then dropped): the client polls tasks/get and asks again.
inline constexpr std::string_view kTaskStillWorking = "Task still working: poll tasks/get";

// The busy reply's message (HTTP 503) to a tasks/result or tasks/get whose stored outcome would
// take the bytes the caller's task replies are sending past the store's bound.
inline constexpr std::string_view kTaskRepliesBusy = "Server busy: too many task results are being sent";

// Answers a task method for `caller`; tasks/result of a task in flight replies once it ends, or
// at the store's deadline with kTaskStillWorking; its wait ends early once `clientGone` (the
// transport's flag, may be null) is set. Past the store's bounds on waiters (per task, per
// owner) tasks/result is answered at once with the busy reply.
void answerTaskMethod(const TaskServices& services, const JSONRPCRequest& call, TaskMethod method,
                      const std::string& peer, const KeyGrant* caller, ProtocolRevision revision,
                      std::shared_ptr<const std::atomic<bool>> clientGone, ReplyFunction reply);

// What the capabilities of `revision` add for tasks (initialize, server/discover): nothing, or
// the tasks capability / extension entry; tasks/list only where callers are told apart (`keyed`).
void addTaskCapabilities(json::object& capabilities, ProtocolRevision revision, bool keyed);

}  // namespace luma
