// JSON-RPC 2.0 records of the MCP endpoint: reading a request body, writing responses, and the
// error codes and messages the server answers with. Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/json.h"

namespace luma {

namespace rpc {
inline constexpr int kParseError = -32700;      // "Parse error", HTTP 400
inline constexpr int kInvalidRequest = -32600;  // bad method or version, HTTP 405 / 400
inline constexpr int kMethodNotFound = -32601;  // unknown method or tool, HTTP 200
inline constexpr int kInvalidParams = -32602;   // tools/call without a text name, HTTP 200
inline constexpr int kInternalError = -32603;   // a reply that cannot be written, HTTP 200
inline constexpr int kServerError = -32000;     // unauthorized, forbidden, failed tool
// Refusals of a stateless request, HTTP 400: its headers disagree with its body, or it declares
// a revision this server does not implement.
inline constexpr int kHeaderMismatch = -32020;
inline constexpr int kUnsupportedProtocolVersion = -32022;
}  // namespace rpc

struct JSONRPCRequest {
  std::string JSONRPC;
  // null when absent or null. A number is a double, except an integer beyond 2^53 (within 64
  // bits), which is kept exactly (int64 or uint64) so that replies echo it as sent.
  json::value ID;
  std::string Method;
  std::optional<json::object> Params;  // nullopt when absent or null
};

struct JSONRPCError {
  int Code = 0;
  std::string Message;
  std::optional<json::value> Data = std::nullopt;  // written as "data" when set
};

struct JSONRPCResponse {
  json::value ID;  // written as null when there is none
  std::optional<json::value> Result;
  std::optional<JSONRPCError> Error;
};

// The request's params, or an empty object when it has none.
const json::object& paramsOf(const JSONRPCRequest& request);

// What a method handler returns: a result value or an error, never both.
using MethodOutcome = std::variant<json::value, JSONRPCError>;

// Reads the first JSON value of `body` into a request; whatever follows it is ignored. Keys
// match without regard to letter case (an exact spelling wins). The literal null gives an empty
// request. Fails for empty or malformed input, a top-level value that is neither an object nor
// null, and members of the wrong type ("jsonrpc" or "method" not a text, "params" not an object).
Result<JSONRPCRequest> decodeJSONRPCRequest(std::string_view body);

// The request as written back for the debug log: jsonrpc, id, method, and params when present
// and not empty.
json::value toJSON(const JSONRPCRequest& request);
// The response record in field order: jsonrpc, id, result or error. Moves the result out.
json::value toJSON(JSONRPCResponse&& response);

}  // namespace luma
