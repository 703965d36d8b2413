/*
 * Decides which caller may use which tool. accessPolicyFromConfig checks the settings and returns
 * either a whole policy or the first error, naming the setting concerned. For a request, identify
 * turns the presented key into a KeyGrant or null, and allows weighs that grant and the
 * server-wide switches against one tool. The policy holds and compares keys as SHA-256 digests.
 * The origin and loopback helpers work on text alone, with no name lookup.
 */
#include "mcp/policy/access_policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/format.h"
#include "base/strings.h"

namespace luma {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The digest of `hex` (64 hex digits, either case), or nullopt.
std::optional<SHA256Digest> digestFromHex(std::string_view hex) {
  // The length test keeps hex[2 * i + 1] in range, as a 32-byte digest uses exactly 64 digits.
  // "a5" becomes 10 << 4 | 5 = 165.
  if (hex.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  SHA256Digest d{};
  for (size_t i = 0; i < d.size(); ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    d[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return d;
}

bool knownTool(std::string_view name) {
  for (const ToolDeclaration& tool : activeToolTable())
    if (tool.name == name) return true;
  return false;
}

// "scheme://host" or "scheme://host:port", as browsers send Origin: no path, no user part.
bool looksLikeOrigin(std::string_view origin) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string_view rest = origin.substr(sep + 3);
  return !rest.empty() && rest.find_first_of("/?#@ \t") == std::string_view::npos;
}

bool isIPAddress(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

const KeyGrant* AccessPolicy::identify(const ServerRequest& request) const {
  std::string header = request.headers.get("X-API-Key");
  std::string authorization = request.headers.get("Authorization");
  // The scheme word in any letter case ("bearer KEY"); the key itself exactly.
  constexpr std::string_view kScheme = "Bearer ";
  std::optional<SHA256Digest> bearer;
  std::string_view auth(authorization);
  // The scheme includes its space, and all that follows is hashed as it stands; a second space
  // would count as part of the key.
  if (auth.size() >= kScheme.size() && equalsIgnoringASCIICase(auth.substr(0, kScheme.size()), kScheme))
    bearer = sha256(auth.substr(kScheme.size()));
  SHA256Digest presented = sha256(header);
  const KeyGrant* byHeader = nullptr;
  const KeyGrant* byBearer = nullptr;
  for (const KeyGrant& key : keys) {
    // Both comparisons run for every key; only the choice of the result depends on them.
    bool headerMatches = constantTimeEquals(presented, key.digest);
    bool bearerMatches = bearer && constantTimeEquals(*bearer, key.digest);
    if (headerMatches && !byHeader) byHeader = &key;
    if (bearerMatches && !byBearer) byBearer = &key;
  }
  // When the two headers carry different valid keys, X-API-Key decides; null means neither
  // matched.
  return byHeader ? byHeader : byBearer;
}

// A key can narrow what the server allows but never widen it. With a null key just the server-wide
// rules apply, and an empty tools list sets no limit by name.
bool AccessPolicy::allows(const KeyGrant* key, const ToolDeclaration& tool) const {
  if (tool.effects.changesHost && (readOnly || (key && key->readOnly))) return false;
  if (contains(disabledTools, tool.name)) return false;
  if (key && !key->tools.empty() && !contains(key->tools, tool.name)) return false;
  return true;
}

// One refused tool is enough; handleToolsList then filters its list for this key and does not use
// the prebuilt one.
bool AccessPolicy::restricts(const KeyGrant* key) const {
  for (const ToolDeclaration& tool : activeToolTable())
    if (!allows(key, tool)) return true;
  return false;
}

std::string toolNotAllowedMessage(std::string_view tool) {
  return "Tool " + quote(tool) + " is not allowed for this API key";
}

// The match is exact text, so an entry without a port does not cover the same host with one.
bool AccessPolicy::originAllowed(std::string_view origin) const { return contains(allowedOrigins, origin); }

namespace {

// The host of "host:port", "[v6addr]:port" or a bare host, without brackets.
std::string_view hostOf(std::string_view hostPort) {
  // Brackets come first because an IPv6 address has colons of its own: in "[::1]:80" close is 4,
  // which yields "::1". An unclosed bracket yields an empty host.
  if (hostPort.starts_with('[')) {
    size_t close = hostPort.find(']');
    return close == std::string_view::npos ? std::string_view() : hostPort.substr(1, close - 1);
  }
  size_t colon = hostPort.find(':');
  return colon == std::string_view::npos ? hostPort : hostPort.substr(0, colon);
}

bool isLoopbackAddress(std::string_view host) {
  std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

bool isLoopbackOrigin(std::string_view origin) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = origin.substr(0, sep);
  if (!equalsIgnoringASCIICase(scheme, "http") && !equalsIgnoringASCIICase(scheme, "https")) return false;
  std::string_view rest = origin.substr(sep + 3);
  // This must precede hostOf, which would cut "localhost:x@other" down to "localhost".
  if (rest.empty() || rest.find_first_of("/?#@ \t") != std::string_view::npos) return false;
  std::string_view host = hostOf(rest);
  return equalsIgnoringASCIICase(host, "localhost") || isLoopbackAddress(host);
}

bool isLoopbackConnection(std::string_view local) { return !local.empty() && isLoopbackAddress(hostOf(local)); }

Result<AccessPolicy> accessPolicyFromConfig(const MCPConfig& config) {
  AccessPolicy policy;
  policy.readOnly = config.ReadOnly;
  for (const std::string& tool : config.DisabledTools) {
    if (!knownTool(tool)) return Error(fmt::format("mcp.disabled_tools: unknown tool {}", quote(tool)));
  }
  policy.disabledTools = config.DisabledTools;

  std::vector<std::string> where;  // each key's place in the file, for messages
  if (!config.APIKey.empty()) {
    // This key has no limits of its own, though policy.readOnly and disabledTools still bind it.
    // An mcp.keys entry also named "default" is then refused as a duplicate.
    policy.keys.push_back(KeyGrant{"default", sha256(config.APIKey), false, {}});
    where.emplace_back("mcp.api_key");
  }
  for (size_t i = 0; i < config.Keys.size(); ++i) {
    const MCPKeyConfig& entry = config.Keys[i];
    std::string place = fmt::format("mcp.keys[{}]", i);
    if (entry.Name.empty()) return Error(place + ": the name is empty");
    std::string named = fmt::format("{} ({})", place, quote(entry.Name));
    KeyGrant grant{entry.Name, {}, entry.ReadOnly, entry.Tools};
    if (!entry.Key.empty() && !entry.KeySHA256.empty()) return Error(named + ": set key or key_sha256, not both");
    if (!entry.Key.empty()) {
      grant.digest = sha256(entry.Key);
    } else if (!entry.KeySHA256.empty()) {
      std::optional<SHA256Digest> digest = digestFromHex(entry.KeySHA256);
      if (!digest) return Error(named + ": key_sha256 must be 64 hex digits");
      grant.digest = *digest;
    } else {
      return Error(named + ": key or key_sha256 is required");
    }
    for (const std::string& tool : entry.Tools) {
      if (!knownTool(tool)) return Error(fmt::format("{}: unknown tool {} in tools", named, quote(tool)));
    }
    // The index j runs over the keys accepted so far, and where must grow in step with them: with
    // mcp.api_key set, mcp.keys[0] lands at index 1.
    for (size_t j = 0; j < policy.keys.size(); ++j) {
      if (policy.keys[j].name == grant.name)
        return Error(fmt::format("{}: the name is already used by {}", named, where[j]));
      // Comparing digests also catches a key given as key in one entry and as key_sha256 in
      // another; identify would only ever pick the earlier grant.
      if (policy.keys[j].digest == grant.digest)
        return Error(fmt::format("{}: the key is the same as that of {}", named, where[j]));
    }
    policy.keys.push_back(std::move(grant));
    where.push_back(std::move(named));
  }

  for (size_t i = 0; i < config.AllowedOrigins.size(); ++i) {
    const std::string& origin = config.AllowedOrigins[i];
    // An entry with a path or a trailing slash could never equal the Origin a browser sends, so it
    // is an error here.
    if (!looksLikeOrigin(origin))
      return Error(fmt::format("mcp.allowed_origins[{}]: {} is not an origin (scheme://host or scheme://host:port)", i,
                               quote(origin)));
  }
  policy.allowedOrigins = config.AllowedOrigins;

  // An empty bind passes; a host name does not, because inet_pton resolves none.
  if (!config.Bind.empty() && !isIPAddress(config.Bind))
    return Error(fmt::format("mcp.bind: {} is not an IP address", quote(config.Bind)));
  return policy;
}

}  // namespace luma
