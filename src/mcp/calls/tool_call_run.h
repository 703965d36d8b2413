// A tool call on the worker thread that runs it: known among the running calls (so that a
// cancellation reaches it) with its CallControl installed for the thread, and, when the call
// asked for progress on a streamed reply, that stream opened before the tool starts. Its reply
// then goes out as the stream's last event, else as the single JSON reply of today.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/call_control.h"
#include "base/json.h"
#include "http/http_message.h"
#include "mcp/calls/call_stream.h"
#include "mcp/protocol/jsonrpc.h"
#include "mcp/calls/running_calls.h"
#include "mcp/policy/tool_call_record.h"

namespace luma {

// Sends the streamed reply's headers through `reply` and returns the stream its events go to.
std::shared_ptr<CallStream> openCallStream(json::value token, const ReplyFunction& reply);

class ToolCallRun {
 public:
  // `token`: the call's progress token when it wants a streamed reply (streamedProgressToken).
  // `toolName` names the tool in the first progress message; `session`: the session id the call
  // came with ("" for none), which a cancellation must name to reach it among others of its id.
  ToolCallRun(RunningCalls& calls, std::string scope, const JSONRPCRequest& call, std::optional<json::value> token,
              std::shared_ptr<const std::atomic<bool>> clientGone, const ReplyFunction& reply,
              std::string_view toolName, std::string session = {});
  ~ToolCallRun();
  ToolCallRun(const ToolCallRun&) = delete;
  ToolCallRun& operator=(const ToolCallRun&) = delete;

  // Whether the call was cancelled while it ran.
  bool cancelled() const;
  // Whether its tool began to change the host (CallControl::beginHostChange).
  bool hostChangeBegun() const;
  // Sends `answer`: the stream's last event (a cancelled stream ends without it, as its client
  // no longer waits for it) or the reply itself.
  void answer(ServerReply answer);

 private:
  const ReplyFunction& reply_;
  std::unique_ptr<RunningCalls::Call> call_;
  std::shared_ptr<CallStream> stream_;
  std::optional<CallControlScope> controlled_;
  bool cancelled_ = false;        // once answered
  bool hostChangeBegun_ = false;  // once answered
};

// How a call that ran is recorded: cancelled when its client cancelled it before it began to
// change the host (host-changing work that has begun is never cut short, so its own outcome
// stands).
ToolCallRecord::Outcome recordedOutcome(ToolCallRecord::Outcome outcome, bool cancelled, bool hostChangeBegun);

}  // namespace luma
