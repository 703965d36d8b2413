// The protocol revision of one request to the tools endpoint, read from its MCP-Protocol-Version
// header and from the protocol version in its params._meta, and the refusal of a request whose
// declaration this server cannot serve. Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/http_message.h"
#include "mcp/protocol/jsonrpc.h"
#include "mcp/protocol/protocol_revision.h"

namespace luma {

struct RequestRevision {
  // The revision the replies follow. A request that declares nothing is answered as the oldest
  // revision: the replies this server has always given.
  ProtocolRevision revision = ProtocolRevision::V2024_11_05;
  bool declared = false;
};

// A request answered with this error and HTTP status instead of being served.
struct RevisionRefusal {
  int httpStatus = 400;
  JSONRPCError error;
};

// The revision of `call` as received with `headers`:
// - params._meta names the protocol version: a stateless request. MCP-Protocol-Version must name
//   the same version (else -32020); the version must be a stateless revision this server
//   implements (else -32022 with the supported and the requested versions); _meta must hold the
//   client's capabilities (else -32602); Mcp-Method must name the method and, for tools/call,
//   Mcp-Name the tool (plain or "=?base64?...?="), else -32020.
// - only the header names one: it must be a handshake revision this server implements (else
//   -32000 naming them, as before the stateless revisions); a stateless one needs the _meta
//   members as well (-32602).
// - neither: undeclared, served as it always was.
// Every refusal is HTTP 400.
std::variant<RequestRevision, RevisionRefusal> resolveRequestRevision(const HTTPHeaders& headers,
                                                                      const JSONRPCRequest& call);

// A header value that may carry a text in the "=?base64?<standard base64>?=" form: the decoded
// text, or the value itself when it has another form; nullopt for a malformed encoding.
std::optional<std::string> decodeHeaderText(std::string_view value);

}  // namespace luma
