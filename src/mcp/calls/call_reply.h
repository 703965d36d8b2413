// The reply of a finished call, framed for its protocol revision and logged once: used by the
// request path for every method and tool call (plain or streamed) and by every task method.
//
// A finished call's reply: a stateless revision's result says its resultType and names the
// server in _meta (and an unknown tool in tools/call is an invalid parameter there); the outcome
// is logged as "[MCP] SUCCESS: <method> completed for <peer>" or "[MCP] FAILED: <method> failed
// for <peer> - <message>"; a result that cannot be written (a number JSON cannot hold) is
// answered -32603 "Internal error" instead; with debug on, the response is logged indented.
//
// A result that carries a large value held elsewhere (a task's stored outcome) is written as the
// reply is sent, from the held value, instead of into a body built whole first: the same bytes.
// Stateless and thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "http/http_message.h"
#include "mcp/policy/tool_call_record.h"
#include "mcp/protocol/jsonrpc.h"
#include "mcp/protocol/protocol_revision.h"

namespace luma {

// The answer to a call that finds every place for tool calls taken (HTTP 503, Retry-After: 1).
inline constexpr std::string_view kServerBusyMessage = "Server busy: too many tool calls waiting";

// {"name":"LUMA MCP Server","version":"1.0.0"}: how the server names itself in every revision.
const json::value& serverInfo();

// The members a stateless revision adds at the end of every complete result, written, each
// after a comma: ,"resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":{...}}.
const std::string& statelessResultMembers();

// A reply with a JSON body: "Content-Type: application/json" and the body with its trailing
// newline, as every JSON-RPC reply of the endpoint is written.
ServerReply jsonReply(int status, std::string body);

// The response `doc` written out. One whose result cannot be written (a number JSON cannot hold)
// is logged for `peer` and replaced, in `doc` too, by -32603 "Internal error" for the same id.
std::string writeJSONRPCResponse(json::value& doc, const std::string& peer);

// `v` indented for the debug log: each line escaped apart (JSON leaves C1 controls as they are).
std::string writeIndentedForLog(const json::value& v);

// How an outcome ends for the audit record: rpc_error, tool_error (a result with isError true)
// or ok.
ToolCallRecord::Outcome recordedOutcome(const MethodOutcome& outcome);

// A large value that a result carries without owning it: `value` stays valid and unchanged while
// `owner` is held.
struct HeldValue {
  std::shared_ptr<const void> owner;
  const json::object* value = nullptr;
};

class CallReplies {
 public:
  explicit CallReplies(bool debug) : debug_(debug) {}

  struct Options {
    std::string_view resultType = "complete";  // a stateless revision's result says it
    int httpStatus = 200;
    // Set to how the reply ended, for the audit record.
    ToolCallRecord::Outcome* recorded = nullptr;
  };

  // The reply to `call` with `outcome`, framed, logged and written as the header says.
  ServerReply finished(const JSONRPCRequest& call, const std::string& peer, MethodOutcome outcome,
                       ProtocolRevision revision, Options options) const;
  ServerReply finished(const JSONRPCRequest& call, const std::string& peer, MethodOutcome outcome,
                       ProtocolRevision revision) const {
    return finished(call, peer, std::move(outcome), revision, Options{});
  }

  // As finished() for a result that carries `held`'s members: at the front of `result` itself
  // when `slot` is empty, else at the front of its member `slot` (an object). `held` must share
  // no member name with the object it joins. A held value holding a long text is written from
  // where it is held as the reply is sent, instead of being copied into the result.
  ServerReply finishedHolding(const JSONRPCRequest& call, const std::string& peer, json::object result,
                              std::string_view slot, const HeldValue& held, ProtocolRevision revision,
                              Options options) const;

  // A successful result written in place by the caller (a tool's result): `reply` carries the
  // whole body; only the log line is added.
  ServerReply written(const JSONRPCRequest& call, const std::string& peer, ServerReply reply) const;

  // A JSON-RPC error reply outside a method's outcome: id (null for none), code, message, HTTP
  // status; with debug on, logged indented.
  ServerReply error(const json::value& id, int code, std::string_view message, int httpStatus) const;
  // The same for an error record built by the caller (with its data).
  ServerReply error(const json::value& id, JSONRPCError error, int httpStatus) const;

  // The 503 reply with "Retry-After: 1" to a call that found no place (kServerBusyMessage, or a
  // more precise message).
  ServerReply busy(const json::value& id, std::string_view message = kServerBusyMessage) const;

 private:
  // finishedHolding's reply written around the held members; nullopt where the general path
  // must write it (the result cannot be written, or the request brought the marker's text).
  std::optional<ServerReply> inPieces(const JSONRPCRequest& call, const std::string& peer, const json::object& result,
                                      std::string_view slot, const HeldValue& held, ProtocolRevision revision,
                                      const Options& options) const;

  bool debug_;
};

}  // namespace luma
