/*
 * Decides which protocol revision a request is served under, or builds the refusal to send
 * instead. A version in params._meta leads down the stateless path, where headers and body must
 * agree; without one, the MCP-Protocol-Version header alone decides, and with neither the default
 * RequestRevision is returned. The check helpers return nullopt when satisfied and a refusal
 * otherwise, so the first failed check determines the reply and the order of checks is visible to
 * clients.
 */
#include "mcp/protocol/request_revision.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/strings.h"

namespace luma {

namespace {

RevisionRefusal headerMismatch(std::string message) {
  return RevisionRefusal{400, JSONRPCError{rpc::kHeaderMismatch, "Header mismatch: " + std::move(message)}};
}

RevisionRefusal invalidParams(std::string message) {
  return RevisionRefusal{400, JSONRPCError{rpc::kInvalidParams, "Invalid params: " + std::move(message)}};
}

// The supported list is derived from kProtocolRevisions and leaves out handshake revisions, since
// a request refused here declared its version in _meta, where those are not accepted.
RevisionRefusal unsupportedVersion(std::string_view requested) {
  json::array supported;
  for (ProtocolRevision r : kProtocolRevisions)
    if (isStateless(r)) supported.emplace_back(revisionName(r));
  json::object data;
  data["supported"] = std::move(supported);
  data["requested"] = requested;
  return RevisionRefusal{
      400, JSONRPCError{rpc::kUnsupportedProtocolVersion, "Unsupported protocol version: " + std::string(requested),
                        json::value(std::move(data))}};
}

// Returns -1 for anything outside the standard alphabet, including "-" and "_" of the URL-safe one
// and "=", which the caller must handle first.
int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Whether the request carries more than one MCP-Protocol-Version field: no single version is
// declared then, whichever one a reader would take.
bool repeatsVersionHeader(const HTTPHeaders& headers) {
  size_t seen = 0;
  for (const HTTPHeader& field : headers.fields()) {
    if (equalsIgnoringASCIICase(field.name, "MCP-Protocol-Version")) ++seen;
  }
  return seen > 1;
}

// The version header of a request that declares a version in its _meta: the same version.
std::optional<RevisionRefusal> checkVersionHeader(const HTTPHeaders& headers, std::string_view declared) {
  // Must come before the lookup, which yields a single value and would hide a second, conflicting
  // field.
  if (repeatsVersionHeader(headers)) return headerMismatch("more than one MCP-Protocol-Version header");
  const std::string* version = headers.find("MCP-Protocol-Version");
  if (!version) return headerMismatch("the required MCP-Protocol-Version header is absent");
  if (*version != declared)
    return headerMismatch(fmt::format("MCP-Protocol-Version header value {} does not match body value {}",
                                      quote(*version), quote(declared)));
  return std::nullopt;
}

// The method headers of a stateless request: Mcp-Method, and Mcp-Name for tools/call.
std::optional<RevisionRefusal> checkMethodHeaders(const HTTPHeaders& headers, const JSONRPCRequest& call) {
  const std::string* method = headers.find("Mcp-Method");
  if (!method) return headerMismatch("the required Mcp-Method header is absent");
  // The comparison is exact, letter case included: "Tools/Call" does not match "tools/call".
  if (*method != call.Method)
    return headerMismatch(
        fmt::format("Mcp-Method header value {} does not match body value {}", quote(*method), quote(call.Method)));
  if (call.Method != "tools/call") return std::nullopt;
  const json::value* name = call.Params ? call.Params->if_contains("name") : nullptr;
  const std::string* named = headers.find("Mcp-Name");
  if (!name && !named) return std::nullopt;  // answered as a call without a name
  if (!named) return headerMismatch("the required Mcp-Name header is absent");
  std::optional<std::string> decoded = decodeHeaderText(*named);
  if (!decoded) return headerMismatch(fmt::format("Mcp-Name header value {} is not valid base64", quote(*named)));
  // Covers a header with no name in the body, a name that is not a text, and a different name.
  // Comparing the decoded text lets an encoded header match a plain name in the body.
  if (!name || !name->is_string() || name->get_string() != *decoded)
    return headerMismatch(
        fmt::format("Mcp-Name header value {} does not match the body's params.name", quote(*decoded)));
  return std::nullopt;
}

}  // namespace

std::optional<std::string> decodeHeaderText(std::string_view value) {
  constexpr std::string_view kOpen = "=?base64?", kClose = "?=";
  // The size test matters for "=?base64?=": its 10 characters satisfy both the prefix and the
  // suffix by sharing a "?", and the length computed below, 10 - 9 - 2, would wrap around.
  if (value.size() < kOpen.size() + kClose.size() || !value.starts_with(kOpen) || !value.ends_with(kClose))
    return std::string(value);
  std::string_view text = value.substr(kOpen.size(), value.size() - kOpen.size() - kClose.size());
  // Padding is required, so the length must be a multiple of four. Empty text passes and decodes
  // to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int d[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      bool last = i + 4 == text.size();
      // Padding counts only in the final group, as its last character or its last two. In "QQ=A"
      // the "=" is followed by "A", so it falls through to base64Digit and the value is refused.
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        d[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (d[k] = base64Digit(c)) < 0) return std::nullopt;
    }
    // Four 6-bit digits make 24 bits, and each "=" drops one byte from the end. "TWE=" has digits
    // 19, 22, 4 and 0, giving 0x4D6100; with one pad the bytes 0x4D and 0x61 are kept: "Ma".
    unsigned bits = static_cast<unsigned>(d[0] << 18 | d[1] << 12 | d[2] << 6 | d[3]);
    out.push_back(static_cast<char>(bits >> 16 & 0xff));
    if (pad < 2) out.push_back(static_cast<char>(bits >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

std::variant<RequestRevision, RevisionRefusal> resolveRequestRevision(const HTTPHeaders& headers,
                                                                      const JSONRPCRequest& call) {
  const json::value* meta = call.Params ? call.Params->if_contains("_meta") : nullptr;
  const json::value* declared =
      meta && meta->is_object() ? meta->get_object().if_contains(kMetaProtocolVersion) : nullptr;
  // Presence alone selects the stateless path: a version of null or another kind is refused below,
  // not treated as undeclared.
  if (declared) {
    if (!declared->is_string())
      return invalidParams(fmt::format("_meta {} must be a string", quote(kMetaProtocolVersion)));
    // A header that contradicts the body is refused before the version is looked at: the two
    // must agree whatever the version.
    std::string_view name = declared->get_string();
    if (std::optional<RevisionRefusal> refused = checkVersionHeader(headers, name)) return std::move(*refused);
    std::optional<ProtocolRevision> revision = parseProtocolRevision(name);
    // A known handshake revision such as "2025-06-18" is refused here too, because _meta may
    // declare only stateless ones.
    if (!revision || !isStateless(*revision)) return unsupportedVersion(name);
    // Only the kind is checked, so an empty object is enough.
    const json::value* capabilities = meta->get_object().if_contains(kMetaClientCapabilities);
    if (!capabilities || !capabilities->is_object())
      return invalidParams(fmt::format("_meta {} must be an object", quote(kMetaClientCapabilities)));
    if (std::optional<RevisionRefusal> refused = checkMethodHeaders(headers, call)) return std::move(*refused);
    return RequestRevision{*revision, true};
  }
  const std::string* header = headers.find("MCP-Protocol-Version");
  if (!header) return RequestRevision{};
  // Without a version in _meta the request is not treated as stateless, so the error is
  // kServerError, not the kHeaderMismatch that checkVersionHeader gives for the same repetition.
  if (repeatsVersionHeader(headers))
    return RevisionRefusal{400,
                           JSONRPCError{rpc::kServerError, "Bad Request: more than one MCP-Protocol-Version header"}};
  std::optional<ProtocolRevision> revision = parseProtocolRevision(*header);
  if (!revision) {
    return RevisionRefusal{
        400, JSONRPCError{rpc::kServerError, fmt::format("Bad Request: Unsupported protocol version: {} (supported "
                                                         "versions: {})",
                                                         *header, handshakeRevisionList())}};
  }
  // A header of "2026-07-28" alone lands here: without _meta the client's capabilities are
  // unknown.
  if (isStateless(*revision)) {
    return invalidParams(fmt::format("the MCP-Protocol-Version header names {}, which needs params._meta {}",
                                     quote(*header), quote(kMetaProtocolVersion)));
  }
  return RequestRevision{*revision, true};
}

}  // namespace luma
