// Task methods and streamed replies as a client drives them: a sequence of requests against one
// server, every tool replaced by a stub that echoes its arguments (or fails when they hold
// "fail"), the tool work run inline so that each request is answered before the next.
//
// Input: one flags byte, then one JSON-RPC body per line. In a body, "$T" stands for the id of
// the last task a reply named (task ids are random, so the fuzzer could not guess them). The
// flags pick the revision the requests declare (none, 2025-06-18, 2025-11-25, 2026-07-28), the
// key, whether the client accepts a stream of events, and whether the 2026-07-28 routing headers
// (Mcp-Method, Mcp-Name) are sent.
//
// Besides the sanitizers, each request checks:
// - a JSON reply is one JSON-RPC 2.0 object followed by a line feed;
// - a streamed reply (text/event-stream) is a sequence of "event: message\ndata: <JSON>\n\n"
//   events, each one JSON-RPC message, that ends (nothing waits on a call that has finished);
// - one key never sees another key's task: a task id that one key got is unknown to the other.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/log.h"
#include "config/config.h"
#include "fuzz_check.h"
#include "fuzz_stub_tools.h"
#include "mcp/catalog/tool_catalog.h"
#include "mcp/mcp_server.h"
#include "tools/deploy_jobs.h"

namespace {

using namespace luma;

struct Server {
  Config config;
  DeployJobManager jobs;
  MCPServer server;

  static Config make() {
    Config c;
    c.Server.ID = "fuzz";
    c.Server.Name = "fuzz";
    c.MCP.Enabled = true;
    MCPKeyConfig alice, bob;
    alice.Name = "alice";
    alice.Key = "alice-secret-key";
    bob.Name = "bob";
    bob.Key = "bob-secret-key";
    c.MCP.Keys = {alice, bob};
    return c;
  }
  Server() : config(make()), server(MCPServer::fromConfig(config, jobs)) {}
};

// Reads a streamed body to its end; checks each event. Returns false when the body waits for
// more although every call has been answered.
bool drainEvents(BodySource& source) {
  std::string body;
  for (int round = 0; round < 100000; ++round) {
    std::string piece;
    BodySource::Pull pulled = source.pull(piece, 1 << 16, [] {});
    body += piece;
    if (pulled == BodySource::Pull::End) break;
    if (pulled == BodySource::Pull::Pending) return false;
  }
  std::string_view rest = body;
  while (!rest.empty()) {
    FUZZ_CHECK(rest.starts_with("event: message\ndata: "), "event does not start as one: %.200s",
               std::string(rest).c_str());
    rest.remove_prefix(std::string_view("event: message\ndata: ").size());
    size_t end = rest.find("\n\n");
    FUZZ_CHECK(end != std::string_view::npos, "event without its blank line");
    std::string_view data = rest.substr(0, end);
    FUZZ_CHECK(data.find('\n') == std::string_view::npos, "event data spans lines");
    Result<json::value> message = json::parse(data);
    FUZZ_CHECK(message.ok() && message->is_object(), "event data is not a JSON object: %.200s",
               std::string(data).c_str());
    rest.remove_prefix(end + 2);
  }
  return true;
}

void checkJSONReply(const ServerReply& res) {
  FUZZ_CHECK(!res.body.empty() && res.body.back() == '\n', "reply without final line feed");
  Result<json::value> reply = json::parse(res.body);
  FUZZ_CHECK(reply.ok() && reply->is_object(), "reply is not a JSON object: %s", res.body.c_str());
  const json::value* version = reply->get_object().if_contains("jsonrpc");
  FUZZ_CHECK(version && version->is_string() && version->get_string() == "2.0", "%s", res.body.c_str());
  FUZZ_CHECK(reply->get_object().contains("result") != reply->get_object().contains("error"), "%s", res.body.c_str());
}

// The task id a reply names, if any.
std::string taskIdIn(std::string_view body) {
  constexpr std::string_view kMember = "\"taskId\":\"";
  size_t at = body.find(kMember);
  if (at == std::string_view::npos) return {};
  at += kMember.size();
  size_t end = body.find('"', at);
  if (end == std::string_view::npos) return {};
  return std::string(body.substr(at, end - at));
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setToolTableForTesting(&fuzzing::stubToolTable());
  log::setSinkForTesting([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server server;
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  static const char* const kRevisions[] = {"", "2025-06-18", "2025-11-25", "2026-07-28"};
  const std::string revision = kRevisions[flags & 0x03];
  const bool acceptsEvents = flags & 0x04;
  const bool routingHeaders = !(flags & 0x08);
  const bool asBob = flags & 0x10;

  std::string lastTask;
  std::string ownTask;  // a task this key created
  for (int line = 0; !rest.empty() && line < 16; ++line) {
    size_t nl = rest.find('\n');
    std::string body(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    body = replaceAll(std::move(body), "$T", lastTask);

    HTTPHeaders headers;
    headers.add("Host", "localhost:3000");
    headers.add("Content-Type", "application/json");
    headers.add("Accept", acceptsEvents ? "application/json, text/event-stream" : "application/json");
    headers.add("X-API-Key", asBob ? "bob-secret-key" : "alice-secret-key");
    if (!revision.empty()) headers.add("MCP-Protocol-Version", revision);
    if (revision == "2026-07-28" && routingHeaders) {
      Result<json::value> doc = json::parse(body);
      const json::object* o = doc.ok() ? doc->if_object() : nullptr;
      const json::value* method = o ? o->if_contains("method") : nullptr;
      if (method && method->is_string()) {
        headers.add("Mcp-Method", std::string(method->get_string()));
        const json::value* params = o->if_contains("params");
        const json::value* name = params && params->is_object() ? params->get_object().if_contains("name") : nullptr;
        if (name && name->is_string()) headers.add("Mcp-Name", std::string(name->get_string()));
      }
    }
    Result<ServerRequest> request = makeRequest("POST", "/mcp/tools", headers, body);
    if (!request) continue;
    ServerReply res = server.server.serve(*request);
    FUZZ_CHECK(res.status >= 200 && res.status < 600, "status %d", res.status);
    if (res.source) {
      FUZZ_CHECK(drainEvents(*res.source), "a streamed reply still waits after its call was answered");
      continue;
    }
    const std::string* type = res.headers.find("Content-Type");
    if (!type || *type != "application/json") continue;
    checkJSONReply(res);
    std::string id = taskIdIn(res.body);
    if (!id.empty()) {
      lastTask = id;
      if (body.find("\"tools/call\"") != std::string::npos) ownTask = id;
    }
  }

  // The other key asks for this key's task: it must be unknown there.
  if (!ownTask.empty()) {
    HTTPHeaders headers;
    headers.add("Host", "localhost:3000");
    headers.add("Content-Type", "application/json");
    headers.add("X-API-Key", asBob ? "alice-secret-key" : "bob-secret-key");
    headers.add("MCP-Protocol-Version", "2025-11-25");
    Result<ServerRequest> request =
        makeRequest("POST", "/mcp/tools", headers,
                    R"({"jsonrpc":"2.0","id":1,"method":"tasks/get","params":{"taskId":")" + ownTask + R"("}})");
    if (request) {
      ServerReply res = server.server.serve(*request);
      FUZZ_CHECK(res.body.find("\"result\"") == std::string::npos, "another key read the task: %s", res.body.c_str());
    }
  }
  return 0;
}
