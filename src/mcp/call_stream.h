// The streamed reply of one tool call: a text/event-stream body that carries the call's progress
// notifications while it runs and its JSON-RPC response as the last event.
//
// A call is streamed when it asks for progress (params._meta.progressToken, a text or an
// integer) and its Accept header lists text/event-stream; every other call keeps its single
// JSON reply. Each event is "event: message\ndata: <one line of JSON>\n\n".
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "http/http_message.h"
#include "mcp/jsonrpc.h"

namespace luma {

// The progress token of a tools/call that wants a streamed reply, or nullopt for a call answered
// with one JSON reply.
std::optional<json::value> streamedProgressToken(const HTTPHeaders& headers, const JSONRPCRequest& call);

// One JSON-RPC message (compact JSON, no line feed) as an event of the stream.
std::string sseEvent(std::string_view message);

// The notifications/progress message of `token` at `progress` with `message`.
std::string progressNotification(const json::value& token, double progress, std::string_view message);

// The headers of a streamed reply (status 200, Content-Type text/event-stream, no caching, and no
// buffering by a proxy in front).
void setStreamHeaders(ServerReply& reply);

class CallStream {
 public:
  using Clock = std::chrono::steady_clock;
  // Hands one piece of the body to the client; false once the client is gone.
  using Push = std::function<bool(std::string piece)>;
  // Ends the body.
  using End = std::function<void()>;

  CallStream(json::value token, Push push, End end, Clock::time_point started = Clock::now());
  CallStream(const CallStream&) = delete;
  CallStream& operator=(const CallStream&) = delete;

  // Sends a progress notification with `message` (a new phase of the call); false when the client
  // is gone. Nothing is sent after finish().
  bool progress(std::string_view message, Clock::time_point now = Clock::now());
  // When nothing was sent for `interval`: the last message again with the time the call has run,
  // so that a client that resets its time-out on progress keeps waiting. False when the client
  // is gone.
  bool keepAlive(Clock::time_point now, Clock::duration interval);
  // Sends the response (the JSON-RPC reply body; a final line feed is dropped) as the last event
  // and ends the stream; `response` nullopt ends it without one (a cancelled call). Once only.
  void finish(std::optional<std::string_view> response);
  // Whether a push failed: the client is gone.
  bool gone() const;

 private:
  bool sendLocked(std::string_view message, Clock::time_point now);

  const json::value token_;
  const Push push_;
  const End end_;
  const Clock::time_point started_;
  mutable std::mutex mu_;
  double sent_ = 0;  // progress notifications sent: the progress value of the last one
  std::string last_;
  Clock::time_point lastSent_;
  bool gone_ = false;
  bool finished_ = false;
};

}  // namespace luma
