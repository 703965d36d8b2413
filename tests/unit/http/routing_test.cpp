// Route table, clean paths, redirects, 404s and the request log around them.
#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

#include "base/redaction.h"
#include "mcp/policy/request_log.h"
#include "http/routing.h"
#include "support/child.h"
#include "support/test_support.h"
#include "support/mcp_test_util.h"

namespace luma {
namespace {

// The rows pin how the path is rebuilt segment by segment: an empty or relative path gains a
// leading slash, and ".." at the root is dropped instead of failing. For "/a/b/../../.." the first
// two ".." remove b and a, and the third has nothing left to remove, so "/" remains. A trailing
// slash survives if the input ends in one: "/mcp/tools/./" keeps it, while "/mcp/tools/." ends in
// a dot and loses it.
TEST(Routing, CleanPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"mcp/health", "/mcp/health"},
      {"/mcp//health", "/mcp/health"},
      {"/mcp/./health", "/mcp/health"},
      {"/mcp/x/../health", "/mcp/health"},
      {"/../mcp/health", "/mcp/health"},
      {"/mcp/tools/", "/mcp/tools/"},
      {"/mcp/tools//", "/mcp/tools/"},
      {"/mcp/tools/.", "/mcp/tools"},
      {"/mcp/tools/./", "/mcp/tools/"},
      {"/a/b/../../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

// The path comes out percent-decoded and the query raw: "/a%2Fb?x=%41" gives "/a/b" and "x=%41".
// An absolute URL loses its scheme and host, and with nothing after the host the path is empty yet
// the parse succeeds; cleanPath turns that empty path into "/". A broken escape, "*" and a target
// without a leading slash are errors.
TEST(Routing, ParseTarget) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  } cases[] = {
      {"/mcp/health?probe=1", true, "/mcp/health", "probe=1"},
      {"/mcp/%68ealth", true, "/mcp/health", ""},
      {"/a%2Fb?x=%41", true, "/a/b", "x=%41"},
      {"http://example.com/mcp/tools?q", true, "/mcp/tools", "q"},
      {"http://example.com", true, "", ""},
      {"/bad%zz", false, "", ""},
      {"/bad%4", false, "", ""},
      {"*", false, "", ""},
      {"mcp/tools", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string path, query;
    Status s = parseTarget(c.target, path, query);
    EXPECT_EQ(s.ok(), c.ok) << c.target;
    // The outputs are compared only after a successful parse, so the empty strings in the failing
    // rows promise nothing about what path and query hold after an error.
    if (s.ok()) {
      EXPECT_EQ(path, c.path) << c.target;
      EXPECT_EQ(query, c.query) << c.target;
    }
  }
}

// Endpoints match whole segments and respect case: "/mcp/health/anything" reaches the health
// check, but "/mcp/healthz" and "/MCP/HEALTH" do not. A 405 with a JSON-RPC body shows that a GET
// did reach the tools endpoint and was refused there for its method.
TEST(Routing, PathsReachTheirEndpoints) {
  test::TestServer s;
  const char* kNoOAuth = "404 page not found: this server has no OAuth sign-in; send its API key as the header";
  struct Case {
    const char* method;
    const char* target;
    int status;
    // Compared as a prefix, so a JSON row pins which endpoint answered without fixing the rest of
    // its reply. The newline in the plain 404 rows matters: the OAuth hint starts with the same
    // words but goes on with a colon, so neither text can pass for the other.
    const char* bodyStart;
  } cases[] = {
      {"GET", "/mcp/health", 200, "{\"channel\""},
      {"GET", "/mcp/health/", 200, "{\"channel\""},
      {"GET", "/mcp/health/anything?x=1", 200, "{\"channel\""},
      {"GET", "/mcp/tools", 405, "{\"jsonrpc\""},
      {"GET", "/mcp/tools/anything", 405, "{\"jsonrpc\""},
      {"GET", "/mcp/healthz", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
      {"GET", "/MCP/HEALTH", 404, "404 page not found\n"},
      {"POST", "/mcp", 404, "404 page not found\n"},
      // OAuth discovery and registration after a 401: still 404, with what to do instead
      {"GET", "/.well-known/oauth-protected-resource/mcp/tools", 404, kNoOAuth},
      {"GET", "/.well-known/oauth-protected-resource", 404, kNoOAuth},
      {"GET", "/.well-known/oauth-authorization-server", 404, kNoOAuth},
      {"GET", "/.well-known/openid-configuration/mcp/tools", 404, kNoOAuth},
      {"POST", "/register", 404, kNoOAuth},
      {"GET", "/authorize?client_id=x", 404, kNoOAuth},
      {"POST", "/token", 404, kNoOAuth},
      {"GET", "/mcp/tools/.well-known/openid-configuration", 404, kNoOAuth},
      {"GET", "/mcp/tools/.well-known/oauth-authorization-server", 404, kNoOAuth},
      {"GET", "/mcp/tools/.well-known/other", 405, "{\"jsonrpc\""},
      {"GET", "/.well-known/oauth-protected-resourcex", 404, "404 page not found\n"},
      {"POST", "/registers", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    ServerReply res = s.request(c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_TRUE(res.body.starts_with(c.bodyStart)) << c.target << ": " << res.body;
  }
  // The table compares prefixes only; this request checks that the plain 404 body has nothing
  // after its newline, and that it is sent as text.
  ServerReply notFound = s.request("GET", "/nope");
  EXPECT_EQ(notFound.body, "404 page not found\n");
  EXPECT_EQ(notFound.headers.get("Content-Type"), "text/plain; charset=utf-8");
}

// A client that holds the key still looks for OAuth documents without it: those answer the 404
// with the hint, not a 401, and everything else under the endpoint still needs the key.
TEST(Routing, OAuthDiscoveryPathsOfAKeyedServer) {
  // The server has a key but the requests below send none, so a 401 means the key check was
  // reached and a 404 means the path was answered ahead of it.
  test::TestServer s(test::ServerOptions().key("k"));
  struct Case {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/mcp/tools/.well-known/openid-configuration", 404},
      {"GET", "/mcp/tools/.well-known/oauth-authorization-server", 404},
      {"GET", "/.well-known/oauth-protected-resource/mcp/tools", 404},
      {"POST", "/register", 404},
      {"GET", "/mcp/tools/.well-known/other", 401},
      {"POST", "/mcp/tools", 401},
  };
  for (const auto& c : cases) {
    ServerReply res = s.request(c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    if (c.status == 404) {
      EXPECT_NE(res.body.find("no OAuth sign-in"), std::string::npos) << c.target << ": " << res.body;
    }
  }
}

// The path is decoded before it is cleaned, so "%2e%2e" acts as ".." and "/mcp/%2e%2e/mcp/tools/"
// becomes "/mcp/tools/". Location is a URL again, so the space in the last row has to appear as
// "%20". The query is carried over unchanged.
TEST(Routing, UncleanPathsRedirectKeepingTheQuery) {
  test::TestServer s;
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/mcp//health", "/mcp/health"},
      {"/mcp/./health", "/mcp/health"},
      {"/mcp/x/../health?probe=1&a=b", "/mcp/health?probe=1&a=b"},
      {"/mcp/%2e%2e/mcp/tools/", "/mcp/tools/"},
      {"//mcp/a%20b", "/mcp/a%20b"},
  };
  for (const auto& c : cases) {
    // POST is redirected with a 301 like other methods would be seen here, before the endpoint
    // gets to judge the method: "/mcp//health" gives no 405.
    ServerReply res = s.request("POST", c.target);
    EXPECT_EQ(res.status, 301) << c.target;
    EXPECT_EQ(res.headers.get("Location"), c.location) << c.target;
    EXPECT_EQ(res.body, "") << c.target;
  }
}

// Whole line lists are compared, so an extra, missing or reordered line fails. The logged path is
// the decoded one before cleaning, without its query: "/mcp//health?x=1" is logged as
// "/mcp//health". With debug off the redirect adds no response line, while a 404 and a 405 each
// add one.
TEST(RequestLog, LinesWithDebugOff) {
  test::TestServer s;
  struct Case {
    const char* method;
    const char* target;
    std::vector<std::string> lines;
  } cases[] = {
      {"GET",
       "/mcp/healthz",
       {"[MCP CONN] GET /mcp/healthz from 127.0.0.1:40000",
        "[MCP ERROR] 404 Not Found: GET /mcp/healthz from 127.0.0.1:40000"}},
      {"GET", "/mcp//health?x=1", {"[MCP CONN] GET /mcp//health from 127.0.0.1:40000"}},
      {"GET",
       "/mcp/health",
       {"[MCP CONN] GET /mcp/health from 127.0.0.1:40000", "[MCP] Health check from 127.0.0.1:40000"}},
      {"PUT",
       "/mcp/health",
       {"[MCP CONN] PUT /mcp/health from 127.0.0.1:40000", "[MCP] Response: 405 for PUT /mcp/health"}},
      // Control characters from the client cannot start a log line of their own.
      {"GET",
       "/a%0Ab",
       {"[MCP CONN] GET /a\\nb from 127.0.0.1:40000", "[MCP ERROR] 404 Not Found: GET /a\\nb from 127.0.0.1:40000"}},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps the lines of earlier requests out of the exact comparison.
    test::LogCapture log;
    s.request(c.method, c.target);
    EXPECT_EQ(log.lines(), c.lines) << c.target;
  }
}

TEST(RequestLog, LinesWithDebugOn) {
  test::TestServer s(test::ServerOptions().debugOn());
  {
    test::LogCapture log;
    s.request("GET", "/nope?a=1", {{"User-Agent", "curl/8.5.0"}, {"Host", "h:3000"}});
    // Host comes before User-Agent although the request lists them the other way round, and
    // Content-Length appears although the request names none. The query is shown on its own line
    // and stays out of the connection and error lines.
    std::vector<std::string> want = {
        "[MCP CONN] GET /nope from 127.0.0.1:40000",
        "[MCP DEBUG] Connection details:",
        "  Remote Address: 127.0.0.1:40000",
        "  Method: GET",
        "  Path: /nope",
        "  Query: a=1",
        "  Protocol: HTTP/1.1",
        "  Host: h:3000",
        "  User-Agent: curl/8.5.0",
        "  Content-Length: 0",
        "[MCP ERROR] 404 Not Found: GET /nope from 127.0.0.1:40000",
        "[MCP DEBUG] 404 - Path '/nope' does not match any registered routes",
    };
    EXPECT_EQ(log.lines(), want);
  }
  {
    test::LogCapture log;
    s.request("GET", "/mcp//health");
    auto lines = log.lines();
    // Calling back() on an empty vector is undefined, so the test has to stop here instead of
    // carrying on after a failure.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[MCP DEBUG] Response: 301 for GET /mcp//health");
  }
  {
    test::LogCapture log;
    // The message has no id, which makes it a JSON-RPC notification: there is no result to send
    // back, hence the 204.
    s.rpc(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[MCP DEBUG] Response: 204 for POST /mcp/tools");
  }
}

// An API key becomes one star per character, not per byte: the last row has four bytes but three
// characters. An Authorization value keeps what precedes its first space and masks the rest, so
// the second space in "Bearer  two" counts as a star, making four. Without a space the whole value
// is masked.
TEST(RequestLog, CredentialMasks) {
  struct Case {
    const char* value;
    const char* apiKey;
    const char* authorization;
  } cases[] = {
      {"secret", "******", "******"},
      {"Bearer secret", "*************", "Bearer ******"},
      {"Bearer  two", "***********", "Bearer ****"},
      {"Basic a b", "*********", "Basic ***"},
      {"", "", ""},
      {"k\xc3\xa9y", "***", "***"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(maskAPIKey(c.value), c.apiKey) << c.value;
    EXPECT_EQ(maskAuthorization(c.value), c.authorization) << c.value;
  }
  HTTPHeaders h;
  h.add("user-agent", "curl/8.5.0");
  h.add("x-api-key", "secret");
  h.add("Authorization", "Bearer tok");
  h.add("Accept", "*/*");
  h.add("X-Multi", "a");
  h.add("x-multi", "b");
  // The dump sorts the names, writes them in one canonical case and joins the values of names that
  // differ only in case, so "X-Multi" and "x-multi" share one entry with "a" before "b".
  EXPECT_EQ(
      formatHeaders(h),
      "map[Accept:[*/*] Authorization:[[REDACTED]] User-Agent:[curl/8.5.0] X-Api-Key:[[REDACTED]] X-Multi:[a b]]");
  // Names are looked up without regard to case: the header was added as "x-api-key". Unlike the
  // dump above, this form keeps the length of the value visible as stars, and a missing header
  // gives an empty string.
  EXPECT_EQ(loggedHeader(h, "X-API-Key"), "******");
  EXPECT_EQ(loggedHeader(h, "Authorization"), "Bearer ***");
  EXPECT_EQ(loggedHeader(h, "Missing"), "");
  // Names are sorted, while the values of one name stay in order of arrival, so a holds "1" and
  // then "x y", its plus sign read as a space. The pair with the broken escape is left out, the
  // empty piece between the two ampersands is skipped, and "c" without an equals sign gets an
  // empty value.
  EXPECT_EQ(formatQueryParams("b=2&a=1&a=x+y&bad=%zz&&c&d=%41"), "map[a:[1 x y] b:[2] c:[] d:[A]]");
}

// Debug dumps show no credential: listed headers, headers and query parameters whose names hold
// token/secret/key/auth (any case) read "[REDACTED]"; other values are shown as sent.
TEST(RequestLog, DebugDumpsRedactCredentials) {
  struct Case {
    const char* name;
    bool credential;
  } headers[] = {
      {"Authorization", true}, {"proxy-authorization", true},
      {"Cookie", true},        {"SET-COOKIE", true},
      {"X-API-Key", true},     {"X-Auth-Token", true},
      {"X-Secret-Id", true},   {"Api-KEY", true},
      {"X-Author", true},      {"Accept", false},
      {"X-Cookies-Ok", false}, {"User-Agent", false},
  };
  // The four words match anywhere in a name, so "X-Author" is hidden because it contains "auth".
  // Cookie headers match by their whole name, which leaves "X-Cookies-Ok" readable.
  for (const auto& c : headers) {
    EXPECT_EQ(isCredentialHeader(c.name), c.credential) << c.name;
    HTTPHeaders h;
    h.add(c.name, "v4lue");
    std::string dump = formatHeaders(h);
    // The value's spelling occurs in none of the names, so finding it in the dump can only mean
    // the value was printed. This check and the next work in both directions: a plain header must
    // show its value and no marker.
    EXPECT_EQ(dump.find("v4lue") == std::string::npos, c.credential) << c.name << ": " << dump;
    EXPECT_EQ(dump.find("[REDACTED]") != std::string::npos, c.credential) << c.name << ": " << dump;
  }
  // Both functions judge the decoded name, but redactedQuery keeps the text as sent: "%61uth=x"
  // counts as auth and still prints "%61uth". It leaves "keyless" alone, there being no value to
  // hide, while formatQueryParams marks it. A piece with a semicolon is dropped by
  // formatQueryParams, yet redactedQuery still hides what follows its token name.
  struct QueryCase {
    const char* rawQuery;
    const char* params;    // formatQueryParams
    const char* redacted;  // redactedQuery
  } queries[] = {
      {"api_key=k1&a=1", "map[a:[1] api_key:[[REDACTED]]]", "api_key=[REDACTED]&a=1"},
      {"ACCESS_TOKEN=t&Client_Secret=s", "map[ACCESS_TOKEN:[[REDACTED]] Client_Secret:[[REDACTED]]]",
       "ACCESS_TOKEN=[REDACTED]&Client_Secret=[REDACTED]"},
      {"%61uth=x&keyless", "map[auth:[[REDACTED]] keyless:[[REDACTED]]]", "%61uth=[REDACTED]&keyless"},
      {"monkey=m&page=2", "map[monkey:[[REDACTED]] page:[2]]", "monkey=[REDACTED]&page=2"},
      {"q=token&x=y", "map[q:[token] x:[y]]", "q=token&x=y"},
      {"a;token=z", "map[]", "a;token=[REDACTED]"},
      {"", "map[]", ""},
  };
  for (const auto& c : queries) {
    EXPECT_EQ(formatQueryParams(c.rawQuery), c.params) << c.rawQuery;
    EXPECT_EQ(redactedQuery(c.rawQuery), c.redacted) << c.rawQuery;
  }
  EXPECT_EQ(redactedTarget("/mcp/tools?token=abc&b=1"), "/mcp/tools?token=[REDACTED]&b=1");
  EXPECT_EQ(redactedTarget("/mcp/tools"), "/mcp/tools");

  test::TestServer s(test::ServerOptions().debugOn());
  test::LogCapture log;
  s.request("GET", "/nope?api_key=k3y&a=1", {{"Cookie", "sid=c00kie"}});
  EXPECT_TRUE(log.contains("  Query: api_key=[REDACTED]&a=1"));
  // Each captured line is searched, not just the query line, since the path, header and 404 lines
  // are also built from this request.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("k3y"), std::string::npos) << line;
    EXPECT_EQ(line.find("c00kie"), std::string::npos) << line;
  }
}

// Client text in a line is cut after 256 bytes, never inside a UTF-8 sequence, with the whole
// length noted; escapes apply to what is kept.
TEST(RequestLog, LongClientTextIsCut) {
  const std::string e = "\xc3\xa9";  // two bytes
  // The limit counts raw bytes before escaping. In the last row "a", the newline and "b" use three
  // of the 256, leaving room for 253 of the 300 c's; the newline then prints as two characters
  // without costing any of them. In the row before, the two-byte character ends exactly at byte
  // 256 and is kept.
  struct Case {
    std::string text, logged;
  } cases[] = {
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(257, 'a'), std::string(256, 'a') + "\u2026(257 bytes)"},
      {std::string(255, 'a') + e, std::string(255, 'a') + "\u2026(257 bytes)"},  // é would straddle the cut
      {std::string(254, 'a') + e + "b", std::string(254, 'a') + e + "\u2026(257 bytes)"},
      {"a\nb" + std::string(300, 'c'), "a\\nb" + std::string(253, 'c') + "\u2026(303 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(loggedClientText(c.text), c.logged) << c.text.size();

  test::TestServer s;
  test::LogCapture log;
  s.request("GET", "/" + std::string(300, 'x'), {{"User-Agent", std::string(1000, 'u')}});
  // The leading slash counts towards the limit, so 255 of the 300 x's stay and the noted length is
  // 301.
  std::string cut = "/" + std::string(255, 'x') + "\u2026(301 bytes)";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[MCP CONN] GET " + cut + " from 127.0.0.1:40000",
                                                   "[MCP ERROR] 404 Not Found: GET " + cut + " from 127.0.0.1:40000"}));
  // With debug off the long User-Agent appears in neither line, so its cut is checked directly.
  HTTPHeaders h;
  h.add("User-Agent", std::string(1000, 'u'));
  EXPECT_EQ(loggedHeader(h, "User-Agent"), std::string(256, 'u') + "\u2026(1000 bytes)");
}

// At most 20 requests that fail authentication are logged in each second; the count of the others
// is logged once their second is over, and requests with the key are never held back.
TEST(RequestLog, UnauthorizedLinesAreRateLimited) {
  // Read by the limit's reporter thread too.
  std::atomic<std::chrono::steady_clock::duration> now{std::chrono::hours(1)};
  // The clock stands still until the test moves it, so the 50 requests below fall in the same
  // second however slowly they run. The lambda holds a reference to now, which must therefore
  // outlive the limit and its thread.
  auto limit =
      std::make_shared<UnauthorizedLogLimit>(20, [&now] { return std::chrono::steady_clock::time_point(now.load()); });
  int served = 0;
  // The inner handler and the predicate use the same path test, so the requests counted against
  // the limit are those answered with 401.
  RequestHandler handler = loggingMiddleware(
      false,
      [&served](const ServerRequest& req, ReplyFunction reply) {
        ++served;
        ServerReply res;
        res.status = req.path == "/denied" ? 401 : 200;
        reply(std::move(res));
      },
      [](const ServerRequest& req) { return req.path == "/denied"; }, limit);
  // ASSERT_TRUE returns from the function it stands in, here the lambda, so it needs a void return
  // type and a failure does not end the test itself.
  auto send = [&](const char* path) {
    Result<ServerRequest> req = makeRequest("GET", path, {}, "");
    ASSERT_TRUE(req.ok());
    handler(*req, [](ServerReply) {});
  };
  test::LogCapture log;
  for (int i = 0; i < 50; ++i) send("/denied");
  send("/fine");
  // Holding back log lines must not hold back requests: all 50 denied ones and the fine one still
  // reach the handler.
  EXPECT_EQ(served, 51);
  auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[MCP] Response: 401 for GET /denied"), 20);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[MCP CONN] GET /fine from 127.0.0.1:40000"), 1);
  // Twenty denied requests leave two lines each, the connection and the 401, and the fine one
  // leaves its connection line: 20 * 2 + 1 = 41.
  EXPECT_EQ(lines.size(), 41u);  // no count before the second is over

  // This ends the second in which 50 - 20 = 30 requests went unlogged. Their count comes before
  // the two lines of the next denied request, giving 41 + 1 + 2 = 44.
  now = now.load() + std::chrono::milliseconds(1000);
  send("/denied");
  lines = log.lines();
  ASSERT_EQ(lines.size(), 44u);
  EXPECT_EQ(lines[41], "[MCP] 30 more unauthorized requests not logged");
  EXPECT_EQ(lines[42], "[MCP CONN] GET /denied from 127.0.0.1:40000");
  now = now.load() + std::chrono::milliseconds(1000);
  send("/fine");
  EXPECT_EQ(log.lines().size(), 45u);  // nothing left out: no count line
}

// A burst that nothing follows still gets its count, from the limit's own thread within about a
// second; every request logged is also handed on (the MCP server audits it).
TEST(RequestLog, CountOfABurstIsReportedWithoutALaterRequest) {
  std::atomic<int> admitted{0};
  std::atomic<long long> leftOut{0};
  // Here the real clock runs. The first callback gets each request that is logged, the second the
  // number left out. Both write to the counters above, which are declared first so that they
  // outlive the limit, and are atomic because the count arrives on another thread.
  UnauthorizedLogLimit limit(
      20, &std::chrono::steady_clock::now, [&](const ServerRequest&) { ++admitted; },
      [&](long long n) { leftOut += n; });
  Result<ServerRequest> req = makeRequest("POST", "/mcp/tools", {}, "");
  ASSERT_TRUE(req.ok());
  // Taken before the first admit, so the bound at the end covers the whole time from the start of
  // the burst to its report.
  auto burst = std::chrono::steady_clock::now();
  int logged = 0;
  for (int i = 0; i < 35; ++i) logged += limit.admit(*req) ? 1 : 0;
  EXPECT_EQ(logged, 20);
  EXPECT_EQ(admitted.load(), 20);
  // The 15 are the 35 requests less the 20 admitted. The wait is longer than the 1.5 seconds
  // allowed below, so a slightly late report fails on its timing and not as a missing count.
  ASSERT_TRUE(test::eventually([&] { return leftOut.load() == 15; }, std::chrono::seconds(2)));
  EXPECT_LT(std::chrono::steady_clock::now() - burst, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace luma
