// The streamed reply of one tool call: a text/event-stream body that carries the call's progress
// notifications while it runs and its JSON-RPC response as the last event.
//
// A call is streamed when it asks for progress (params._meta.progressToken, a text or an
// integer) and its Accept header lists text/event-stream; every other call keeps its single
// JSON reply. Each event is "event: message\ndata: <one line of JSON>\n\n". The token is repeated in
// every event, so a call whose token is longer than kMaxStreamedTokenBytes (as JSON) keeps its
// single JSON reply.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "http/http_message.h"
#include "mcp/protocol/jsonrpc.h"
#include "mcp/protocol/request_revision.h"

namespace luma {

inline constexpr std::size_t kMaxStreamedTokenBytes = 256;

// The progress token of a tools/call that wants a streamed reply, or nullopt for a call answered
// with one JSON reply. A request that declares 2024-11-05, whose transport has no stream of a
// request's own, is never streamed.
std::optional<json::value> streamedProgressToken(const HTTPHeaders& headers, const JSONRPCRequest& call,
                                                 const RequestRevision& revision);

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
  // Whether the transport has taken everything pushed so far.
  using Taken = std::function<bool()>;

  // `taken` (optional): a keep-alive waits until the transport took what was pushed before, so
  // that a client that reads slowly never has more than one keep-alive queued.
  CallStream(json::value token, Push push, End end, Clock::time_point started = Clock::now(), Taken taken = nullptr);
  CallStream(const CallStream&) = delete;
  CallStream& operator=(const CallStream&) = delete;

  // Sends a progress notification with `message` (a new phase of the call); false when the client
  // is gone. Nothing is sent after finish().
  bool progress(std::string_view message, Clock::time_point now = Clock::now());
  // When nothing was sent for `interval`: the last message again with the time the call has run,
  // so that a client that resets its time-out on progress keeps waiting; nothing while what was
  // sent before is still queued. False when the client is gone.
  bool keepAlive(Clock::time_point now, Clock::duration interval);
  // Sends the response (the JSON-RPC reply body; a final line feed is dropped) as the last event
  // and ends the stream; `response` nullopt ends it without one (a cancelled call). Once only.
  void finish(std::optional<std::string_view> response);
  // Whether the client is gone: a push failed, or the transport gave the body up.
  bool gone() const;
  // The transport gave the body up (the client went away): later pushes are skipped.
  void abandoned();
  // What to do once the client is gone (e.g. cancel the call), run once on the thread that finds
  // it out; at once when it already is.
  void onGone(std::function<void()> fn);

 private:
  // Under mu_: pushes one piece unless the client is gone; false when it is (then or before).
  bool pushLocked(std::string piece);
  bool sendLocked(std::string_view message, Clock::time_point now);
  // The client is gone: runs the onGone function once. Takes no lock but goneMu_, so that a
  // transport that gives the body up from inside a push cannot deadlock.
  void markGone();

  const json::value token_;
  const Push push_;
  const End end_;
  const Taken taken_;
  const Clock::time_point started_;
  // Held while sending, so that events go out in the order of their progress values.
  mutable std::mutex mu_;
  double sent_ = 0;  // progress notifications sent: the progress value of the last one
  std::string last_;
  Clock::time_point lastSent_;
  bool finished_ = false;
  std::atomic<bool> gone_{false};
  std::mutex goneMu_;
  std::function<void()> onGone_;
};

}  // namespace luma
