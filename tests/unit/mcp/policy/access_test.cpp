// The access policy of the MCP server: named keys with their own tools, read-only and disabled
// tools, the Origin rule and the settings refused at start.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/sha256.h"
#include "base/strings.h"
#include "mcp/policy/access_policy.h"
#include "mcp/policy/audit_log.h"
#include "mcp/policy/request_log.h"
#include "support/child.h"
#include "support/fake_host.h"
#include "support/test_support.h"
#include "support/mcp_test_util.h"
#include "unit/mcp/policy/access_fixture.h"

namespace luma {
namespace {

using test::accessTable;
using test::callBody;
using test::key;

// Two lowercase digits per byte, so a SHA-256 digest gives the 64 digits that key_sha256 requires.
std::string hexOf(const SHA256Digest& d) {
  std::string out;
  for (uint8_t b : d) out += fmt::format("{:02x}", b);
  return out;
}

// Keeps the order of the reply, so comparing with a vector also checks the order in which tools
// are listed.
std::vector<std::string> listedNames(const ServerReply& res) {
  std::vector<std::string> names;
  // Held in a local because the loop walks references into it; a temporary at the start of that
  // chain could be destroyed before the first pass.
  const json::value body = test::bodyJSON(res);
  for (const auto& tool : body.at("result").at("tools").as_array()) names.emplace_back(tool.at("name").as_string());
  return names;
}

// What a key sees of one tool: named by tools/list, callable through tools/call, callable as a
// method of its own name.
struct Access {
  // The order matters to the tables below: {1, 1, 0} is a tool that is listed and callable through
  // tools/call but not as a method.
  bool listed, called, direct;
  bool operator==(const Access&) const = default;
};

// Lets a failed EXPECT_EQ print the three flags by name.
std::ostream& operator<<(std::ostream& out, const Access& a) {
  return out << "{listed " << a.listed << ", called " << a.called << ", direct " << a.direct << "}";
}

// Finds the access by sending real requests: one tools/list, one tools/call and, where the tool
// has a direct method, one more. An empty secret sends no key header at all.
Access accessOf(const test::TestServer& s, const std::string& secret, const ToolDeclaration& tool) {
  std::vector<HTTPHeader> auth;
  if (!secret.empty()) auth.push_back({"X-API-Key", secret});
  ServerReply list = s.rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", auth);
  std::vector<std::string> names = listedNames(list);
  // Only a result counts as allowed, and any other reply must be the exact refusal for this tool.
  // An unrelated error therefore fails the test instead of passing as a denial.
  auto outcome = [&](const std::string& body) {
    json::value reply = test::bodyJSON(s.rpc(body, auth));
    if (reply.as_object().contains("result")) return true;
    const std::string message(reply.at("error").at("message").as_string());
    EXPECT_EQ(reply.at("error").at("code").as_double(), -32000) << body;
    EXPECT_EQ(message, "Tool \"" + std::string(tool.name) + "\" is not allowed for this API key");
    return false;
  };
  Access a{};
  a.listed = std::find(names.begin(), names.end(), tool.name) != names.end();
  a.called = outcome(callBody(std::string(tool.name)));
  // The && sends no request for a tool without a direct method, so direct is false there whatever
  // the key allows, as for look_call_only.
  a.direct = tool.directMethod && outcome(R"({"jsonrpc":"2.0","id":2,"method":")" + std::string(tool.name) + R"("})");
  return a;
}

// Read-only keys are refused the tools with this flag, so a new tool that changes the host has to
// be flagged in the table and added here, in table order.
TEST(Access, OnlyInstallAndDeployChangeTheHost) {
  std::vector<std::string> changing;
  for (const ToolDeclaration& tool : builtinToolTable())
    if (tool.effects.changesHost) changing.emplace_back(tool.name);
  EXPECT_EQ(changing, (std::vector<std::string>{"install_package", "deploy_container"}));
}

// Checks how the limits combine: a tool has to pass all of them. The key narrow names change and
// look_call_only, so it gets just those two in the first setup. In the second, read_only takes
// away change and the disabled list takes look_call_only, which leaves it nothing.
TEST(Access, KeysTimesTools) {
  // Set up before the servers, whose settings name stub tools that would otherwise be unknown.
  test::ScopedToolTable tools(accessTable());
  struct Setup {
    const char* label;
    bool readOnly;
    std::vector<std::string> disabled;
    // secret -> access per tool of accessTable(), in its order
    std::map<std::string, std::vector<Access>> expected;
  } setups[] = {
      {"keys alone",
       false,
       {},
       {{"admin", {{1, 1, 1}, {1, 1, 1}, {1, 1, 0}, {0, 1, 1}}},
        {"viewer", {{1, 1, 1}, {0, 0, 0}, {1, 1, 0}, {0, 0, 0}}},
        {"narrow", {{0, 0, 0}, {1, 1, 1}, {1, 1, 0}, {0, 0, 0}}}}},
      {"read_only and a disabled tool for every key",
       true,
       {"look_call_only"},
       {{"admin", {{1, 1, 1}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
        {"viewer", {{1, 1, 1}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
        {"narrow", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}}}},
  };
  for (const Setup& setup : setups) {
    // Each secret equals the name of its key, so the map keys of expected serve as both. The admin
    // secret is the single API key and has no limits of its own.
    test::TestServer s(test::ServerOptions().key("admin").with([&](Config& c) {
      c.MCP.ReadOnly = setup.readOnly;
      c.MCP.DisabledTools = setup.disabled;
      // An empty tool list, as for viewer, means no limit by name. It does not mean that no tool
      // is allowed.
      c.MCP.Keys = {key("viewer", "viewer", true), key("narrow", "narrow", false, {"change", "look_call_only"})};
    }));
    for (const auto& [secret, expected] : setup.expected) {
      for (size_t i = 0; i < accessTable().size(); ++i) {
        EXPECT_EQ(accessOf(s, secret, accessTable()[i]), expected[i])
            << setup.label << ": key " << secret << ", tool " << accessTable()[i].name;
      }
    }
  }
  // Without any key, the switches for every key still hold.
  test::TestServer open(test::ServerOptions().with([](Config& c) { c.MCP.ReadOnly = true; }));
  // The first stub only looks and the second changes the host, so one of each shows what read_only
  // leaves open.
  EXPECT_EQ(accessOf(open, "", accessTable()[0]), (Access{1, 1, 1}));
  EXPECT_EQ(accessOf(open, "", accessTable()[1]), (Access{0, 0, 0}));
}

// The settings hold only the hash, while the client sends the plain key, here as a Bearer token
// instead of in X-API-Key.
TEST(Access, KeyByHashAndBearerAndTheDefaultListStaysAsItWas) {
  test::ScopedToolTable tools(accessTable());
  MCPKeyConfig hashed;
  hashed.Name = "hashed";
  hashed.KeySHA256 = hexOf(sha256("from-hash"));
  // Upper case shows that the hex digits of a configured hash match in either case. The cast to
  // unsigned char is needed because toupper is undefined for negative values.
  for (char& c : hashed.KeySHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  hashed.ReadOnly = true;
  test::TestServer s(test::ServerOptions().key("admin").with([&](Config& c) { c.MCP.Keys = {hashed}; }));
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  // The key is read-only, so change drops out. The fourth stub, hidden_change, is in no list to
  // begin with.
  EXPECT_EQ(listedNames(s.rpc(list, {{"Authorization", "Bearer from-hash"}})),
            (std::vector<std::string>{"look", "look_call_only"}));
  EXPECT_EQ(s.rpc(list, {{"X-API-Key", hexOf(sha256("from-hash"))}}).status, 401);  // the hash is no key
  // A full-access key gets the very bytes of a server without keys.
  test::TestServer plain;
  EXPECT_EQ(s.rpc(list, {{"X-API-Key", "admin"}}).body, plain.rpc(list).body);
}

// A refusal has to come before the tool starts, so besides the error code this checks that the
// fake host saw no program run.
TEST(Access, DeniedCallsRunNothing) {
  test::FakeHost host;
  test::TestServer s(test::ServerOptions().key("admin").with([](Config& c) {
    c.MCP.Keys = {key("viewer", "viewer", true), key("only-metrics", "m", false, {"host_metrics"})};
  }));
  const std::string install = callBody("install_package", R"({"package":"htop"})");
  const std::string direct = R"({"jsonrpc":"2.0","id":3,"method":"execute_command","params":{"command":"uptime"}})";
  // The pairs cover separate reasons and routes: viewer is stopped by its read-only flag,
  // only-metrics by its tool list, once through tools/call and once through a method called
  // directly.
  for (const auto& [secret, body] : std::vector<std::pair<std::string, std::string>>{
           {"viewer", install},
           {"only-metrics", install},
           {"only-metrics", direct},
           {"viewer", callBody("deploy_container", R"({"image":"nginx","containerName":"web"})")}}) {
    json::value reply = test::bodyJSON(s.rpc(body, {{"X-API-Key", secret}}));
    EXPECT_EQ(reply.at("error").at("code").as_double(), -32000) << secret << " " << body;
    // The recorded calls are checked after each denied request and before the admin's allowed one,
    // which leaves calls of its own.
    EXPECT_TRUE(host.calls().empty()) << secret << " " << body;
  }
  // The fixture does record the programs that an allowed call runs.
  s.rpc(install, {{"X-API-Key", "admin"}});
  EXPECT_FALSE(host.calls().empty());
}

// Each refused case breaks one rule and compares the whole message, since that text tells the
// operator which setting to change. Indexes count from zero, so the second key is mcp.keys[1]. The
// name "default" is taken as soon as mcp.api_key is set.
TEST(Access, SettingsRefusedAtStart) {
  MCPKeyConfig noKey;
  noKey.Name = "nokey";
  MCPKeyConfig both = key("both", "k");
  // A well-formed hash, so that having both a key and a hash is the only thing wrong.
  both.KeySHA256 = std::string(64, 'a');
  MCPKeyConfig badHash;
  badHash.Name = "h";
  // The right length with one character that is not a hex digit; shortHash below is the reverse,
  // with good digits but only 62 of them.
  badHash.KeySHA256 = std::string(63, 'a') + "g";
  MCPKeyConfig shortHash;
  shortHash.Name = "h";
  shortHash.KeySHA256 = std::string(62, 'a');
  MCPKeyConfig sameAsHashed;
  sameAsHashed.Name = "hashed";
  // The hash of the plain key "k1" used in the cases, which shows that a duplicate is found even
  // when one key is given in plain text and the other as a hash.
  sameAsHashed.KeySHA256 = hexOf(sha256("k1"));
  struct Case {
    std::string apiKey;
    std::vector<MCPKeyConfig> keys;
    std::vector<std::string> disabled, origins;
    std::string bind;
    std::string error;  // "" when accepted
  } cases[] = {
      {"admin",
       {key("a", "k1"), key("b", "k2", true, {"host_metrics", "deploy_container"})},
       {"install_package"},
       {"https://console.example.com", "http://localhost:8080"},
       "127.0.0.1",
       ""},
      {"", {}, {}, {}, "::1", ""},
      {"", {key("", "k1")}, {}, {}, "", "mcp.keys[0]: the name is empty"},
      {"",
       {key("a", "k1"), key("a", "k2")},
       {},
       {},
       "",
       "mcp.keys[1] (\"a\"): the name is already used by mcp.keys[0] (\"a\")"},
      {"admin",
       {key("default", "k1")},
       {},
       {},
       "",
       "mcp.keys[0] (\"default\"): the name is already used by mcp.api_key"},
      {"",
       {key("a", "k1"), key("b", "k1")},
       {},
       {},
       "",
       "mcp.keys[1] (\"b\"): the key is the same as that of mcp.keys[0] (\"a\")"},
      {"k1", {key("a", "k1")}, {}, {}, "", "mcp.keys[0] (\"a\"): the key is the same as that of mcp.api_key"},
      {"",
       {key("a", "k1"), sameAsHashed},
       {},
       {},
       "",
       "mcp.keys[1] (\"hashed\"): the key is the same as that of mcp.keys[0] (\"a\")"},
      {"", {noKey}, {}, {}, "", "mcp.keys[0] (\"nokey\"): key or key_sha256 is required"},
      {"", {both}, {}, {}, "", "mcp.keys[0] (\"both\"): set key or key_sha256, not both"},
      {"", {badHash}, {}, {}, "", "mcp.keys[0] (\"h\"): key_sha256 must be 64 hex digits"},
      {"", {shortHash}, {}, {}, "", "mcp.keys[0] (\"h\"): key_sha256 must be 64 hex digits"},
      {"",
       {key("a", "k1", false, {"host_metrics", "rm_rf"})},
       {},
       {},
       "",
       "mcp.keys[0] (\"a\"): unknown tool \"rm_rf\" in tools"},
      {"", {}, {"list_containers", "Install_Package"}, {}, "", "mcp.disabled_tools: unknown tool \"Install_Package\""},
      {"", {}, {}, {"*"}, "", "mcp.allowed_origins[0]: \"*\" is not an origin (scheme://host or scheme://host:port)"},
      {"",
       {},
       {},
       {"https://a.example", "null"},
       "",
       "mcp.allowed_origins[1]: \"null\" is not an origin (scheme://host or scheme://host:port)"},
      {"",
       {},
       {},
       {"https://a.example/"},
       "",
       "mcp.allowed_origins[0]: \"https://a.example/\" is not an origin (scheme://host or scheme://host:port)"},
      {"", {}, {}, {}, "localhost", "mcp.bind: \"localhost\" is not an IP address"},
  };
  for (const Case& c : cases) {
    // The policy is built straight from the settings without a server. Fields not set here keep
    // their defaults.
    MCPConfig config;
    config.APIKey = c.apiKey;
    config.Keys = c.keys;
    config.DisabledTools = c.disabled;
    config.AllowedOrigins = c.origins;
    config.Bind = c.bind;
    Result<AccessPolicy> policy = accessPolicyFromConfig(config);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on
      // an accepted policy.
      EXPECT_TRUE(policy) << policy.error().message();
    } else {
      // ASSERT leaves the test here if the settings were accepted, because the next line reads an
      // error that would not exist.
      ASSERT_FALSE(policy) << c.error;
      EXPECT_EQ(policy.error().message(), c.error);
    }
  }
}

// Bad settings do not stop the server from being constructed. It logs the reason and refuses every
// tool, even to the admin key, rather than running with part of the policy.
TEST(Access, AServerBuiltFromRefusedSettingsRefusesEveryTool) {
  test::ScopedToolTable tools(accessTable());
  // The capture must exist before the server, which logs the error during construction.
  test::LogCapture log;
  test::TestServer s(test::ServerOptions().key("admin").with([](Config& c) { c.MCP.DisabledTools = {"nope"}; }));
  EXPECT_TRUE(log.contains("[MCP] ERROR: mcp.disabled_tools: unknown tool \"nope\"; every tool is refused"));
  EXPECT_EQ(s.rpc(callBody("look"), {{"X-API-Key", "admin"}}).body.find("\"result\""), std::string::npos);
  // The key check still applies: without a key the answer is 401, not a tool refusal.
  EXPECT_EQ(s.rpc(callBody("look")).status, 401);
}

// The Origin rule answers 403 and the key check 401, so the status tells which one refused.
// Origins are compared as exact text: the explicit port 443 and the upper-case host are both
// refused, although a URL parser would treat them as the same origin.
TEST(Access, AllowedOriginsPassTheOriginRuleButNotTheKeyCheck) {
  test::TestServer s(test::ServerOptions().key("admin").with(
      [](Config& c) { c.MCP.AllowedOrigins = {"https://console.example.com"}; }));
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  struct Case {
    std::vector<HTTPHeader> headers;
    int status;
  } cases[] = {
      {{{"Origin", "https://console.example.com"}, {"X-API-Key", "admin"}}, 200},
      {{{"Origin", "https://console.example.com"}}, 401},
      {{{"Origin", "https://console.example.com:443"}, {"X-API-Key", "admin"}}, 403},
      {{{"Origin", "https://CONSOLE.example.com"}, {"X-API-Key", "admin"}}, 403},
      {{{"Origin", "https://evil.example"}, {"X-API-Key", "admin"}}, 403},
      {{{"Origin", "null"}, {"X-API-Key", "admin"}}, 403},
      {{{"X-API-Key", "admin"}}, 200},
  };
  // The first header labels a failure. It is the Origin in every case but the last, which sends
  // none.
  for (const Case& c : cases) EXPECT_EQ(s.rpc(ping, c.headers).status, c.status) << c.headers[0].value;
  // The browser may read the replies to the named origin (a refusal of its key too), and its
  // preflight, which carries no key, is answered.
  for (const auto& headers :
       std::vector<std::vector<HTTPHeader>>{{{"Origin", "https://console.example.com"}, {"X-API-Key", "admin"}},
                                            {{"Origin", "https://console.example.com"}}}) {
    ServerReply res = s.rpc(ping, headers);
    EXPECT_EQ(res.headers.get("Access-Control-Allow-Origin"), "https://console.example.com");
    // Tells caches that the reply depends on the Origin, so a copy made for one origin is not
    // served to another.
    EXPECT_EQ(res.headers.get("Vary"), "Origin");
  }
  ServerReply preflight = s.request(
      "OPTIONS", "/mcp/tools", {{"Origin", "https://console.example.com"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Origin"), "https://console.example.com");
  EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Methods"), "POST");
  // The browser sends the key header from another origin only if the preflight reply names it.
  EXPECT_NE(preflight.headers.get("Access-Control-Allow-Headers").find("X-API-Key"), std::string::npos);
  EXPECT_EQ(s.request("OPTIONS", "/mcp/tools", {{"Origin", "https://evil.example"}}).status, 403);
  // A request without an Origin gets no CORS header, even though an origin is configured.
  EXPECT_EQ(s.rpc(ping, {{"X-API-Key", "admin"}}).headers.find("Access-Control-Allow-Origin"), nullptr);
  // Without allowed_origins every Origin is refused, as before.
  test::TestServer plain(test::ServerOptions().key("admin"));
  EXPECT_EQ(plain.rpc(ping, {{"Origin", "https://console.example.com"}, {"X-API-Key", "admin"}}).status, 403);
}

// --- The audit record -----------------------------------------------------------------------

TEST(Access, PagesOfThisHostOverLoopbackPassTheOriginRule) {
  test::TestServer s;
  auto status = [&](const std::string& origin, const std::string& local) {
    HTTPHeaders h;
    h.add("Host", "127.0.0.1:3000");
    h.add("Origin", origin);
    Result<ServerRequest> req =
        makeRequest("POST", "/mcp/tools", std::move(h), R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    EXPECT_TRUE(req.ok());
    req->local = local;
    ServerReply res = s.server().serve(*req);
    if (res.status == 200) {
      EXPECT_EQ(res.headers.get("Access-Control-Allow-Origin"), origin);
    }
    return res.status;
  };
  for (const char* origin : {"http://localhost:3000", "http://LOCALHOST", "https://127.0.0.1:5173",
                             "http://127.1.2.3:80", "http://[::1]:3000"}) {
    EXPECT_EQ(status(origin, "127.0.0.1:3000"), 200) << origin;
    // The address families need not match: an IPv4 origin passes on an IPv6 loopback connection
    // and the other way round.
    EXPECT_EQ(status(origin, "[::1]:3000"), 200) << origin;
    // A connection to another address may come from elsewhere.
    EXPECT_EQ(status(origin, "192.0.2.10:3000"), 403) << origin;
    // An unknown local address is treated like one that is not loopback.
    EXPECT_EQ(status(origin, ""), 403) << origin;
  }
  // Hosts that merely start with a loopback name, another scheme, a path or a user part are all
  // refused. The connection itself is loopback here, so the origin alone decides.
  for (const char* origin : {"http://evil.example", "http://localhost.evil.example", "http://127.0.0.1.evil.example",
                             "file://localhost", "null", "http://localhost/x", "http://user@localhost"}) {
    EXPECT_EQ(status(origin, "127.0.0.1:3000"), 403) << origin;
  }
}

}  // namespace
}  // namespace luma
