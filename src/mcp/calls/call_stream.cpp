/*
 * Decides whether a tools/call gets a streamed reply, and writes that reply's events. progress()
 * and keepAlive() send numbered notifications under mu_; finish() sends the response last and ends
 * the body, after which nothing is pushed. A failed push or abandoned() sets gone_ through
 * markGone(), and later pushes are then skipped.
 */
#include "mcp/calls/call_stream.h"

#include <cmath>

#include <fmt/format.h>

#include "base/strings.h"

namespace luma {

namespace {

// Whether an Accept header lists text/event-stream (any letter case, parameters ignored).
bool acceptsEventStream(const HTTPHeaders& headers) {
  for (const HTTPHeader& field : headers.fields()) {
    if (!equalsIgnoringASCIICase(field.name, "accept")) continue;
    for (std::string_view range : split(field.value, ',')) {
      // Without a ';' find gives npos and the whole entry is kept; "text/event-stream;q=0.9" is
      // cut to its type.
      std::string_view type = trim(range.substr(0, range.find(';')), kBlanks);
      if (equalsIgnoringASCIICase(type, "text/event-stream")) return true;
    }
  }
  return false;
}

bool isProgressToken(const json::value& token) {
  if (token.is_string() || token.is_int64() || token.is_uint64()) return true;
  // Numbers are read as doubles: a whole one.
  return token.is_double() && std::isfinite(token.get_double()) && std::trunc(token.get_double()) == token.get_double();
}

}  // namespace

std::optional<json::value> streamedProgressToken(const HTTPHeaders& headers, const JSONRPCRequest& call,
                                                 const RequestRevision& revision) {
  if (call.Method != "tools/call" || !call.Params) return std::nullopt;
  if (revision.declared && !hasStreamedReplies(revision.revision)) return std::nullopt;
  const json::value* meta = call.Params->if_contains("_meta");
  const json::object* m = meta ? meta->if_object() : nullptr;
  const json::value* token = m ? m->if_contains("progressToken") : nullptr;
  if (!token || !isProgressToken(*token) || !acceptsEventStream(headers)) return std::nullopt;
  // The written form counts, quotes and escapes included: a plain text of 254 characters makes 256
  // bytes and still streams.
  if (json::writeTrusted(*token).size() > kMaxStreamedTokenBytes) return std::nullopt;
  return *token;
}

std::string sseEvent(std::string_view message) {
  std::string event;
  // The framing around the message takes 23 bytes, so one allocation is enough.
  event.reserve(message.size() + 24);
  event.append("event: message\ndata: ").append(message).append("\n\n");
  return event;
}

std::string progressNotification(const json::value& token, double progress, std::string_view message) {
  json::object params;
  params["progressToken"] = token;
  params["progress"] = progress;
  params["message"] = json::value(message);
  json::object note;
  note["jsonrpc"] = "2.0";
  note["method"] = "notifications/progress";
  note["params"] = std::move(params);
  return json::writeTrusted(note);
}

void setStreamHeaders(ServerReply& reply) {
  reply.status = 200;
  reply.headers.set("Content-Type", "text/event-stream");
  reply.headers.set("Cache-Control", "no-cache");
  reply.headers.set("X-Accel-Buffering", "no");
}

CallStream::CallStream(json::value token, Push push, End end, Clock::time_point started, Taken taken)
    : token_(std::move(token)),
      push_(std::move(push)),
      end_(std::move(end)),
      taken_(std::move(taken)),
      started_(started),
      lastSent_(started) {}

bool CallStream::pushLocked(std::string piece) {
  if (gone_) return false;
  if (push_(std::move(piece))) return true;
  markGone();
  return false;
}

bool CallStream::sendLocked(std::string_view message, Clock::time_point now) {
  if (finished_) return !gone_;
  // Raised before the push, so the first notification carries 1 and each later one a higher value.
  sent_ += 1;
  lastSent_ = now;
  return pushLocked(sseEvent(progressNotification(token_, sent_, message)));
}

void CallStream::markGone() {
  // The exchange lets only the first caller through. The function is copied out and run without
  // goneMu_, but after a failed push mu_ is still held, so it must not call progress(),
  // keepAlive() or finish() on that thread.
  if (gone_.exchange(true)) return;
  std::function<void()> fn;
  {
    std::lock_guard lock(goneMu_);
    fn = onGone_;
  }
  if (fn) fn();
}

void CallStream::abandoned() { markGone(); }

void CallStream::onGone(std::function<void()> fn) {
  {
    std::lock_guard lock(goneMu_);
    onGone_ = fn;
  }
  if (gone_ && fn) fn();
}

bool CallStream::progress(std::string_view message, Clock::time_point now) {
  std::lock_guard lock(mu_);
  last_ = std::string(message);
  return sendLocked(last_, now);
}

bool CallStream::keepAlive(Clock::time_point now, Clock::duration interval) {
  std::lock_guard lock(mu_);
  if (now - lastSent_ < interval) return !gone_;
  // lastSent_ stays as it was, so the next call tries again without waiting another interval.
  if (taken_ && !taken_()) return !gone_;  // the client has not read the last one yet
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - started_).count();
  // last_ is not changed here, so the suffix never piles up: "Reading" becomes "Reading (still
  // running after 15 s)", later "Reading (still running after 30 s)".
  std::string message = last_.empty() ? fmt::format("Running ({} s)", seconds)
                                      : fmt::format("{} (still running after {} s)", last_, seconds);
  return sendLocked(message, now);
}

void CallStream::finish(std::optional<std::string_view> response) {
  std::lock_guard lock(mu_);
  if (finished_) return;
  finished_ = true;
  if (response) {
    std::string_view body = *response;
    if (body.ends_with('\n')) body.remove_suffix(1);
    pushLocked(sseEvent(body));
  }
  // Runs under mu_, even when the client is gone or there was no response.
  end_();
}

bool CallStream::gone() const { return gone_; }

}  // namespace luma
