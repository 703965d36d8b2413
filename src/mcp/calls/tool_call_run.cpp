/*
 * Ties one call's registration, progress stream and thread-installed control together for its
 * lifetime. The constructor opens the stream before registering the call, and answer() removes the
 * control and the registration before it sends anything.
 */
#include "mcp/calls/tool_call_run.h"

#include <fmt/format.h>

namespace luma {

ToolCallRun::ToolCallRun(RunningCalls& calls, std::string scope, const JSONRPCRequest& call,
                         std::optional<json::value> token, std::shared_ptr<const std::atomic<bool>> clientGone,
                         const ReplyFunction& reply, std::string_view toolName, std::string session)
    : reply_(reply) {
  if (token) stream_ = openCallStream(std::move(*token), reply);
  call_ = calls.begin(std::move(scope), call.ID, std::move(clientGone), stream_, std::move(session));
  if (stream_) {
    stream_->onGone(call_->canceller());
    // The running call's entry holds both the control and the stream, so a strong pointer in the
    // sink would close a cycle.
    std::weak_ptr<CallStream> weak = stream_;
    call_->control().setProgressSink([weak](std::string_view message) {
      if (auto stream = weak.lock()) stream->progress(message);
    });
    stream_->progress(fmt::format("Running {}", toolName));
  }
  controlled_.emplace(&call_->control());
}

ToolCallRun::~ToolCallRun() = default;

bool ToolCallRun::cancelled() const { return call_ ? call_->control().cancelled() : cancelled_; }

bool ToolCallRun::hostChangeBegun() const { return call_ ? call_->control().hostChangeBegun() : hostChangeBegun_; }

void ToolCallRun::answer(ServerReply answer) {
  // The scope was given a pointer to the control inside call_, so it has to go first.
  controlled_.reset();
  // Copied while call_ still exists; once it is reset, cancelled() and hostChangeBegun() read
  // these members.
  cancelled_ = cancelled();
  hostChangeBegun_ = hostChangeBegun();
  call_.reset();  // no cancellation nor keep-alive after the answer
  if (!stream_) {
    reply_(std::move(answer));
    return;
  }
  if (cancelled_) {
    stream_->finish(std::nullopt);
  } else {
    stream_->finish(answer.body);
  }
}

ToolCallRecord::Outcome recordedOutcome(ToolCallRecord::Outcome outcome, bool cancelled, bool hostChangeBegun) {
  return cancelled && !hostChangeBegun ? ToolCallRecord::Outcome::Cancelled : outcome;
}

}  // namespace luma
