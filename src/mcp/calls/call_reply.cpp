#include "mcp/calls/call_reply.h"

#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "mcp/catalog/tool_envelope.h"
#include "mcp/policy/request_log.h"

namespace luma {

namespace {

// Stands for the held members in the result until it is written; a text no result of this
// server holds as a member name. Its written form must occur exactly once in the written result,
// else the held members are copied in instead.
constexpr std::string_view kHeldMarker = "\x01luma:held-members\x01";

bool isToolError(const json::object& result) {
  const json::value* isError = result.if_contains("isError");
  return isError && isError->is_bool() && isError->get_bool();
}

bool isToolError(const json::value& result) {
  const json::object* o = result.if_object();
  return o && isToolError(*o);
}

// The outcome of a method as `revision` frames it: a stateless revision's result says its
// resultType and names the server; an unknown tool is an invalid parameter there, not an
// unknown method.
void frameForRevision(MethodOutcome& outcome, const JSONRPCRequest& call, ProtocolRevision revision,
                      std::string_view resultType) {
  if (!isStateless(revision)) return;
  if (auto* error = std::get_if<JSONRPCError>(&outcome)) {
    if (error->Code == rpc::kMethodNotFound && call.Method == "tools/call") error->Code = rpc::kInvalidParams;
    return;
  }
  json::object* result = std::get<json::value>(outcome).if_object();
  if (!result) return;
  (*result)["resultType"] = resultType;
  json::value& meta = (*result)["_meta"];
  if (!meta.is_object()) meta = json::object();
  meta.get_object()[kMetaServerInfo] = serverInfo();
}

// The object of `result` that the held members join: `result` itself, or its member `slot`.
json::object* heldTarget(json::object& result, std::string_view slot) {
  if (slot.empty()) return &result;
  json::value* member = result.if_contains(slot);
  return member ? member->if_object() : nullptr;
}

// `target` with the held members at its front: every member of `held`, then its own.
void joinHeld(json::object& target, const json::object& held) {
  json::object joined = held;
  for (auto& member : target) joined[member.key()] = std::move(member.value());
  target = std::move(joined);
}

// A reply body given out piece by piece: literal text around the held members, whose long texts
// are escaped from where they are held as the transport asks for them. Holds the held value until
// the last piece is out or the client is gone.
class HeldReplyBody : public BodySource {
 public:
  explicit HeldReplyBody(std::shared_ptr<const void> owner) : owner_(std::move(owner)), writer_(kStreamedResultFrom) {}

  // Plans the body `before` + the members of `held` + `after`; fails as json::write does.
  Status plan(std::string_view before, const json::object& held, std::string_view after) {
    writer_.appendText(before);
    bool first = true;
    for (const auto& member : held) {
      std::string key = first ? "" : ",";
      first = false;
      key += json::writeTrusted(json::value(member.key()));
      key += ':';
      writer_.appendText(key);
      if (Status s = writer_.appendValue(member.value(), json::Form::compact); !s) return s;
    }
    writer_.appendText(after);
    return {};
  }

  std::optional<std::size_t> size() const override { return writer_.size(); }
  Pull pull(std::string& out, std::size_t max, std::function<void()>) override {
    writer_.next(out, max);
    if (!writer_.done()) return Pull::Ready;
    release();
    return Pull::End;
  }
  void abandon() override { release(); }

 private:
  void release() {
    writer_ = json::PieceWriter(kStreamedResultFrom);
    owner_ = nullptr;
  }

  std::shared_ptr<const void> owner_;
  json::PieceWriter writer_;
};

}  // namespace

const json::value& serverInfo() {
  static const json::value info = [] {
    json::object o;
    o["name"] = "LUMA MCP Server";
    o["version"] = "1.0.0";
    return json::value(std::move(o));
  }();
  return info;
}

const std::string& statelessResultMembers() {
  static const std::string members = [] {
    json::object meta;
    meta[kMetaServerInfo] = serverInfo();
    return std::string(R"(,"resultType":"complete","_meta":)") + json::writeTrusted(json::value(std::move(meta)));
  }();
  return members;
}

ServerReply jsonReply(int status, std::string body) {
  ServerReply res;
  res.status = status;
  res.headers.set("Content-Type", "application/json");
  body.push_back('\n');
  res.body = std::move(body);
  return res;
}

std::string writeJSONRPCResponse(json::value& doc, const std::string& peer) {
  Result<std::string> body = json::write(doc);
  if (body) return std::move(*body);
  log::print("[MCP] ERROR: Failed to encode response for {}: {}", peer, body.error().message());
  JSONRPCResponse internal;
  internal.ID = doc.get_object()["id"];
  internal.Error = JSONRPCError{rpc::kInternalError, "Internal error"};
  doc = toJSON(std::move(internal));
  return json::writeTrusted(doc);
}

std::string writeIndentedForLog(const json::value& v) {
  Result<std::string> text = json::writeIndented(v);
  if (!text) return "<" + text.error().message() + ">";
  std::string out;
  bool first = true;
  for (std::string_view line : split(*text, '\n')) {
    if (!first) out += '\n';
    first = false;
    out += escapeControl(line);
  }
  return out;
}

ToolCallRecord::Outcome recordedOutcome(const MethodOutcome& outcome) {
  if (std::holds_alternative<JSONRPCError>(outcome)) return ToolCallRecord::Outcome::RPCError;
  return isToolError(std::get<json::value>(outcome)) ? ToolCallRecord::Outcome::ToolError : ToolCallRecord::Outcome::OK;
}

ServerReply CallReplies::finished(const JSONRPCRequest& call, const std::string& peer, MethodOutcome outcome,
                                  ProtocolRevision revision, Options options) const {
  frameForRevision(outcome, call, revision, options.resultType);
  JSONRPCResponse response;
  response.ID = call.ID;
  if (auto* error = std::get_if<JSONRPCError>(&outcome)) {
    response.Error = std::move(*error);
  } else {
    response.Result = std::move(std::get<json::value>(outcome));
  }
  json::value doc = toJSON(std::move(response));
  std::string body = writeJSONRPCResponse(doc, peer);
  std::string method = loggedClientText(call.Method);
  const json::object& written = doc.get_object();
  if (const json::value* error = written.if_contains("error")) {
    if (options.recorded) *options.recorded = ToolCallRecord::Outcome::RPCError;
    log::print("[MCP] FAILED: {} failed for {} - {}", method, peer,
               loggedClientText(error->get_object().at("message").get_string(), kLoggedValueBytes));
  } else {
    if (options.recorded)
      *options.recorded =
          isToolError(written.at("result")) ? ToolCallRecord::Outcome::ToolError : ToolCallRecord::Outcome::OK;
    log::print("[MCP] SUCCESS: {} completed for {}", method, peer);
  }
  if (debug_) log::print("[MCP DEBUG] Sending response:\n{}", writeIndentedForLog(doc));
  return jsonReply(options.httpStatus, std::move(body));
}

ServerReply CallReplies::finishedHolding(const JSONRPCRequest& call, const std::string& peer, json::object result,
                                         std::string_view slot, const HeldValue& held, ProtocolRevision revision,
                                         Options options) const {
  json::object* target = heldTarget(result, slot);
  if (!target || !held.value) return finished(call, peer, json::value(std::move(result)), revision, options);
  if (!debug_ && !held.value->empty() && json::holdsStringOfAtLeast(*held.value, kStreamedResultFrom)) {
    if (std::optional<ServerReply> reply = inPieces(call, peer, result, slot, held, revision, options)) {
      return std::move(*reply);
    }
  }
  joinHeld(*target, *held.value);
  return finished(call, peer, json::value(std::move(result)), revision, options);
}

std::optional<ServerReply> CallReplies::inPieces(const JSONRPCRequest& call, const std::string& peer,
                                                 const json::object& result, std::string_view slot,
                                                 const HeldValue& held, ProtocolRevision revision,
                                                 const Options& options) const {
  // The result written with a marker where the held members go, then given out around them.
  json::object marked = result;
  json::object* target = heldTarget(marked, slot);
  json::object withMarker;
  withMarker[kHeldMarker] = nullptr;
  for (auto& member : *target) withMarker[member.key()] = std::move(member.value());
  *target = std::move(withMarker);
  MethodOutcome outcome = json::value(std::move(marked));
  frameForRevision(outcome, call, revision, options.resultType);
  JSONRPCResponse response;
  response.ID = call.ID;
  response.Result = std::move(std::get<json::value>(outcome));
  Result<std::string> skeleton = json::write(toJSON(std::move(response)));
  if (!skeleton) return std::nullopt;
  // The marker's text could also come with the request (in its id): then the general path.
  const std::string marker = json::writeTrusted(json::value(kHeldMarker)) + ":null";
  const size_t at = skeleton->find(marker);
  if (at == std::string::npos || skeleton->find(marker, at + 1) != std::string::npos) return std::nullopt;
  auto body = std::make_shared<HeldReplyBody>(held.owner);
  std::string after = skeleton->substr(at + marker.size());
  after.push_back('\n');
  if (!body->plan(std::string_view(*skeleton).substr(0, at), *held.value, after)) return std::nullopt;
  if (options.recorded) {
    *options.recorded =
        slot.empty() && isToolError(*held.value) ? ToolCallRecord::Outcome::ToolError : ToolCallRecord::Outcome::OK;
  }
  log::print("[MCP] SUCCESS: {} completed for {}", loggedClientText(call.Method), peer);
  ServerReply reply = jsonReply(options.httpStatus, {});
  reply.body.clear();
  reply.source = std::move(body);
  return reply;
}

ServerReply CallReplies::written(const JSONRPCRequest& call, const std::string& peer, ServerReply reply) const {
  log::print("[MCP] SUCCESS: {} completed for {}", loggedClientText(call.Method), peer);
  return reply;
}

ServerReply CallReplies::error(const json::value& id, JSONRPCError error, int httpStatus) const {
  JSONRPCResponse response;
  response.ID = id;
  response.Error = std::move(error);
  json::value doc = toJSON(std::move(response));
  if (debug_) log::print("[MCP DEBUG] Sending error (HTTP {}):\n{}", httpStatus, writeIndentedForLog(doc));
  Result<std::string> body = json::write(doc);  // only an id read from JSON reaches here: finite
  return jsonReply(httpStatus, body ? std::move(*body) : std::string());
}

ServerReply CallReplies::error(const json::value& id, int code, std::string_view message, int httpStatus) const {
  return error(id, JSONRPCError{code, std::string(message)}, httpStatus);
}

ServerReply CallReplies::busy(const json::value& id, std::string_view message) const {
  ServerReply reply = error(id, rpc::kServerError, message, 503);
  reply.headers.set("Retry-After", "1");
  return reply;
}

}  // namespace luma
