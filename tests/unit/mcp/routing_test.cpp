// Route table, clean paths, redirects, 404s and the request log around them.
#include <gtest/gtest.h>

#include "mcp/request_log.h"
#include "mcp/routing.h"
#include "support/test_support.h"
#include "unit/mcp/mcp_test_util.h"

namespace luma {
namespace {

// Checks how a request target becomes a path, which endpoint that path reaches, and what is logged
// on the way. The first two tests call the path functions directly, and the next two send requests
// through a server to see the same rules as statuses and redirects. The log tests capture the
// lines written for single requests, with debug off and on. The last one covers the formatting
// that keeps credentials out of those lines.
TEST(Routing, CleanPath) {
  // A trailing slash survives only if the input itself ends in one: "/mcp/tools/./" keeps it,
  // "/mcp/tools/." does not. A ".." at the root is dropped, so "/a/b/../../.." ends at "/" and
  // cannot climb higher.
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

TEST(Routing, ParseTarget) {
  // The path is percent-decoded but the query stays raw: "/a%2Fb?x=%41" gives "/a/b" and "x=%41".
  // An encoded slash thus becomes an ordinary separator. An absolute URL loses its scheme and
  // host.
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
    // The outputs are compared only after success, so the path and query in the failing rows are
    // fillers.
    if (s.ok()) {
      EXPECT_EQ(path, c.path) << c.target;
      EXPECT_EQ(query, c.query) << c.target;
    }
  }
}

TEST(Routing, PathsReachTheirEndpoints) {
  test::TestServer s;
  // A route covers whole segments below its prefix: "/mcp/health/anything" matches and
  // "/mcp/healthz" does not. Matching respects case, and a known path with the wrong method gives
  // 405, not 404.
  struct Case {
    const char* method;
    const char* target;
    int status;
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
  };
  for (const auto& c : cases) {
    ServerReply res = s.request(c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    // Only the start is compared, enough to tell the endpoints apart without fixing the rest of
    // their bodies.
    EXPECT_TRUE(res.body.starts_with(c.bodyStart)) << c.target << ": " << res.body;
  }
  ServerReply notFound = s.request("GET", "/nope");
  EXPECT_EQ(notFound.body, "404 page not found\n");
  EXPECT_EQ(notFound.headers.get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Routing, UncleanPathsRedirectKeepingTheQuery) {
  test::TestServer s;
  // Cleaning works on the decoded path, so "%2e%2e" counts as ".." and "/mcp/%2e%2e/mcp/tools/"
  // shrinks to "/mcp/tools/". The location is encoded again, which keeps "a%20b" a valid header
  // value, and the query is appended untouched.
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
    ServerReply res = s.request("POST", c.target);
    // The redirect is sent for a POST too.
    EXPECT_EQ(res.status, 301) << c.target;
    EXPECT_EQ(res.headers.get("Location"), c.location) << c.target;
    EXPECT_EQ(res.body, "") << c.target;
  }
}

TEST(RequestLog, LinesWithDebugOff) {
  test::TestServer s;
  struct Case {
    const char* method;
    const char* target;
    // The complete log of one request, in order, so an extra line fails as well. The redirect row
    // has just its connection line: with debug off a 301 is not reported, while a 405 is. The
    // logged path is the one requested, before cleaning and without its query.
    std::vector<std::string> lines;
  } cases[] = {
      {"GET", "/mcp/healthz",
       {"[MCP CONN] GET /mcp/healthz from 127.0.0.1:40000",
        "[MCP ERROR] 404 Not Found: GET /mcp/healthz from 127.0.0.1:40000"}},
      {"GET", "/mcp//health?x=1", {"[MCP CONN] GET /mcp//health from 127.0.0.1:40000"}},
      {"GET", "/mcp/health",
       {"[MCP CONN] GET /mcp/health from 127.0.0.1:40000", "[MCP] Health check from 127.0.0.1:40000"}},
      {"PUT", "/mcp/health",
       {"[MCP CONN] PUT /mcp/health from 127.0.0.1:40000", "[MCP] Response: 405 for PUT /mcp/health"}},
      // Control characters from the client cannot start a log line of their own.
      {"GET", "/a%0Ab",
       {"[MCP CONN] GET /a\\nb from 127.0.0.1:40000", "[MCP ERROR] 404 Not Found: GET /a\\nb from 127.0.0.1:40000"}},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row keeps the lines of earlier requests out of the comparison.
    test::LogCapture log;
    s.request(c.method, c.target);
    EXPECT_EQ(log.lines(), c.lines) << c.target;
  }
}

TEST(RequestLog, LinesWithDebugOn) {
  test::TestServer s(test::ServerOptions().debugOn());
  {
    test::LogCapture log;
    // The headers are passed with User-Agent first, but the log prints Host before it, so the
    // order of the details is the logger's own.
    s.request("GET", "/nope?a=1", {{"User-Agent", "curl/8.5.0"}, {"Host", "h:3000"}});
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
    // Stops the test here, since back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[MCP DEBUG] Response: 301 for GET /mcp//health");
  }
  {
    test::LogCapture log;
    s.rpc(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // A notification has no id and gets no reply body, hence 204.
    EXPECT_EQ(lines.back(), "[MCP DEBUG] Response: 204 for POST /mcp/tools");
  }
}

TEST(RequestLog, CredentialMasks) {
  // An API key is masked whole, one star per character and not per byte: the four bytes of the
  // last row give three stars. An authorization value keeps the scheme before the first space, and
  // everything after that space is masked, further spaces included, so "Bearer  two" leaves four
  // stars. Without a space all of it is masked.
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
  // Names are put in canonical spelling and sorted, and fields differing only in case share one
  // list, as with "X-Multi" and "x-multi". The masks apply whatever spelling the client used.
  EXPECT_EQ(formatHeaders(h),
            "map[Accept:[*/*] Authorization:[Bearer ***] User-Agent:[curl/8.5.0] X-Api-Key:[******] X-Multi:[a b]]");
  EXPECT_EQ(loggedHeader(h, "X-API-Key"), "******");
  EXPECT_EQ(loggedHeader(h, "Authorization"), "Bearer ***");
  EXPECT_EQ(loggedHeader(h, "Missing"), "");
  // Keys are sorted and repeated ones gathered in order of arrival. "+" decodes to a space and
  // "%41" to "A", the pair with the broken escape is left out, the gap in "&&" adds nothing, and
  // "c" without "=" is kept with an empty value.
  EXPECT_EQ(formatQueryParams("b=2&a=1&a=x+y&bad=%zz&&c&d=%41"), "map[a:[1 x y] b:[2] c:[] d:[A]]");
}

}  // namespace
}  // namespace luma
