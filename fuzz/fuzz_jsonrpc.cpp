// The MCP request path as a function from request bytes to reply bytes: no socket, every tool of
// the catalog replaced by a stub that echoes its arguments (or fails when they hold "fail").
//
// Input: one flags byte, then (when the flags say so) a request-target up to the first line
// feed, then the body. The flags pick the method, the API key, the credential headers, an
// Origin header and debug mode.
//
// Besides the sanitizers, each run checks what must hold for every request:
// - no tool runs for a request that carries Origin or lacks the right credential;
// - every JSON reply is one JSON object followed by a line feed, a JSON-RPC 2.0 reply outside
//   the health routes;
// - outside debug mode every log entry is one line without control characters;
// - the API key never reaches the log unless the client wrote it into the target or body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "base/json.h"
#include "base/log.h"
#include "fuzz_check.h"
#include "fuzz_stub_tools.h"
#include "mcp/mcp_server.h"
#include "mcp/catalog/tool_catalog.h"
#include "tools/deploy_jobs.h"

namespace {

using namespace luma;

// The key starts with a character that never ends an escape in a log line (escapes end in a hex
// digit or a letter), so no escape followed by literal text can spell it: when the log holds the
// key, it leaked.
constexpr std::string_view kKey = "_fz-K3y-9e1c";

struct Servers {
  Config open, keyed, openDebug, keyedDebug;
  DeployJobManager jobs;
  MCPServer s[4];

  static Config make(bool key, bool debug) {
    Config c;
    c.Server.ID = "fuzz";
    c.Server.Name = "fuzz";
    c.MCP.Enabled = true;
    c.MCP.APIKey = key ? std::string(kKey) : "";
    c.MCP.Debug = debug;
    return c;
  }
  Servers()
      : open(make(false, false)),
        keyed(make(true, false)),
        openDebug(make(false, true)),
        keyedDebug(make(true, true)),
        s{MCPServer::fromConfig(open, jobs), MCPServer::fromConfig(keyed, jobs), MCPServer::fromConfig(openDebug, jobs),
          MCPServer::fromConfig(keyedDebug, jobs)} {}
};

std::string logged;
size_t badLogEntry = std::string::npos;  // index of the first entry with a control character

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setToolTableForTesting(&fuzzing::stubToolTable());
  log::setSinkForTesting([](std::string_view entry) {
    if (badLogEntry == std::string::npos && hasControl(entry)) badLogEntry = logged.size();
    logged.append(entry).push_back('\n');
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Servers servers;
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  const bool keyed = flags & 0x01;
  const bool debug = flags & 0x02;
  const bool withOrigin = flags & 0x04;
  const int credential = (flags >> 3) & 0x03;  // none, right X-API-Key, right Bearer, wrong ones
  const bool ownTarget = flags & 0x20;
  const int method = (flags >> 6) & 0x03;  // POST, GET, HEAD, post

  std::string target = "/mcp/tools";
  if (ownTarget) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return 0;
    target = std::string(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }

  HTTPHeaders headers;
  headers.add("Host", "localhost:3000");
  headers.add("Content-Type", "application/json");
  switch (credential) {
    case 1:
      headers.add("x-api-key", std::string(kKey));
      break;
    case 2:
      headers.add("Authorization", "Bearer " + std::string(kKey));
      break;
    case 3:
      headers.add("X-API-Key", std::string(kKey) + " ");
      headers.add("Authorization", "Basic " + std::string(kKey));  // the key, but not as a Bearer token
      headers.add("X-API-Key", std::string(kKey));                 // a repeated header counts only once
      break;
    default:
      break;
  }
  if (withOrigin) headers.add("Origin", "https://example.invalid");
  static const char* const kMethods[] = {"POST", "GET", "HEAD", "post"};
  Result<ServerRequest> request = makeRequest(kMethods[method], target, headers, std::string(rest));
  if (!request) return 0;

  const MCPServer& server = servers.s[(debug ? 2 : 0) + (keyed ? 1 : 0)];
  logged.clear();
  badLogEntry = std::string::npos;
  fuzzing::stubToolRan = false;
  ServerReply res = server.serve(*request);

  const bool authorized = !keyed || credential == 1 || credential == 2;
  FUZZ_CHECK(!fuzzing::stubToolRan || (authorized && !withOrigin), "a tool ran for an unauthorised request");
  FUZZ_CHECK(res.status >= 200 && res.status < 600, "status %d", res.status);
  const std::string* type = res.headers.find("Content-Type");
  if (type && *type == "application/json") {
    FUZZ_CHECK(!res.body.empty() && res.body.back() == '\n', "reply without final line feed");
    Result<json::value> reply = json::parse(res.body);
    FUZZ_CHECK(reply.ok() && reply->is_object(), "reply is not a JSON object: %s", res.body.c_str());
    if (request->path.starts_with("/mcp/health") && res.status == 200) {
      FUZZ_CHECK(reply->get_object().contains("status"), "%s", res.body.c_str());
    } else {
      const json::value* version = reply->get_object().if_contains("jsonrpc");
      FUZZ_CHECK(version && version->is_string() && version->get_string() == "2.0", "%s", res.body.c_str());
      FUZZ_CHECK(reply->get_object().contains("result") != reply->get_object().contains("error"), "%s",
                 res.body.c_str());
    }
  }
  if (!debug) {
    FUZZ_CHECK(badLogEntry == std::string::npos, "log entry with a control character: %s",
               logged.substr(badLogEntry).c_str());
  }
  if (target.find(kKey) == std::string::npos && rest.find(kKey) == std::string_view::npos) {
    FUZZ_CHECK(logged.find(kKey) == std::string::npos, "the API key reached the log:\n%s", logged.c_str());
  }
  return 0;
}
