// Every protocol revision each MCP client speaks, against the real, keyed service
// (tests/e2e/sdk/revisions.mjs): the 1.x SDK client, the 2.x client package at each revision it
// offers (and left to its default), the Inspector CLI, and the conformance suites, with and
// without a key.
#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "e2e/node_clients.h"
#include "support/luma_process.h"
#include "support/child.h"
#include "support/test_support.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

// "CLIENT REVISION" for a client run; "conformance[-nokey] PACKAGE VERSION SCENARIO..." for a
// conformance run.
class MCPRevisionsE2E : public ::testing::TestWithParam<const char*> {};

// Splits on runs of whitespace; blank text gives an empty vector. The test reads args[0] without a
// check, so each parameter in the list below needs at least one word.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST_P(MCPRevisionsE2E, AgainstTheService) {
  LUMA_REQUIRE_NODE_MODULE("@modelcontextprotocol/client", "the MCP clients are");
  const std::string node = LUMA_NODE;
  const std::string sdk = LUMA_SDK_DIR;

  std::vector<std::string> args = words(GetParam());
  // The prefix matches both "conformance" and "conformance-nokey"; the exact comparison after it
  // then leaves only the second without a key, so client runs are keyed too.
  const bool conformance = args[0].starts_with("conformance");
  const bool keyed = args[0] != "conformance-nokey";
  stress::LumaOptions options;
  if (keyed) options.apiKey = "e2e-revisions-key";
  stress::Luma luma(options);
  ASSERT_TRUE(luma.ready()) << luma.log();
  test::TempDir work;
  const std::string url = "http://127.0.0.1:" + std::to_string(luma.port()) + "/mcp/tools";

  // The key argument is passed in unkeyed runs too, so the arguments after it keep their places.
  // It is read from the options the service was started with, so both sides use the same value.
  std::vector<std::string> command = {node, sdk + "/revisions.mjs", conformance ? "conformance" : "client", url,
                                      options.apiKey};
  // A conformance run drops its first word, since the mode argument already says it: "conformance
  // conformance-0.1 2025-11-25 ping" would add "conformance-0.1 2025-11-25 ping". A client run
  // keeps both words, as in "sdk1 2025-11-25".
  command.insert(command.end(), args.begin() + (conformance ? 1 : 0), args.end());
  test::Child client(command, {}, work.path() + "/client.err");
  auto status = client.wait(120s);
  ASSERT_TRUE(status.has_value()) << "the client did not finish:\n" << test::readFile(work.path() + "/client.err");
  // Exit status 77 is taken as a request to skip. It has to be looked at before the check for 0
  // below, which would count it as a failure.
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 77) GTEST_SKIP() << test::readFile(work.path() + "/client.err");
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "client:\n"
      << test::readFile(work.path() + "/client.err") << "\nluma:\n"
      << luma.log();
}

// A client newer than the service asks for a revision it does not know: it is answered with the
// newest revision the service opens with initialize, and keeps what that revision shows (tool
// titles and output schemas).
TEST(MCPNewerClientE2E, InitializeWithALaterRevisionGetsTheNewestHandshakeRevision) {
  stress::LumaOptions options;
  options.apiKey = "e2e-revisions-key";
  stress::Luma luma(options);
  ASSERT_TRUE(luma.ready()) << luma.log();
  stress::Client c(luma.port());
  // Extra headers must each end with their own CRLF, as they are appended as they stand. A failed
  // exchange is recorded without ending the test, and the result is then an empty object, so
  // as_object() still works on it.
  auto post = [&](const std::string& body, const std::string& headers) {
    auto r = c.exchange(stress::postRequest("/mcp/tools", body, "X-API-Key: e2e-revisions-key\r\n" + headers), 5s);
    EXPECT_TRUE(r && r->status == 200) << body << "\n" << (r ? r->body : "no reply");
    Result<json::value> doc = r ? json::parse(r->body) : Result<json::value>(json::value());
    return doc && doc->is_object() ? *doc : json::value(json::object());
  };
  json::value init = post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2027-03-30",)"
                          R"("capabilities":{},"clientInfo":{"name":"newer","version":"9"}}})",
                          "");
  // The at() calls below need this member, so an error reply ends the test here and is printed.
  ASSERT_TRUE(init.as_object().contains("result")) << init;
  const json::value& version = init.at("result").at("protocolVersion");
  EXPECT_EQ(version, json::value("2025-11-25"));
  EXPECT_TRUE(init.at("result").at("capabilities").as_object().contains("tasks")) << init;

  // The header carries the revision the service answered with, not the one asked for, so the list
  // is requested under the negotiated revision.
  json::value tools = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
                           "MCP-Protocol-Version: " + std::string(version.as_string()) + "\r\n");
  const json::object& first = tools.at("result").at("tools").at(0).as_object();
  EXPECT_TRUE(first.contains("title")) << tools;
  EXPECT_TRUE(first.contains("outputSchema")) << tools;
}

INSTANTIATE_TEST_SUITE_P(
    Clients, MCPRevisionsE2E,
    ::testing::Values(
        "sdk1 2025-11-25", "client2 2024-11-05", "client2 2025-03-26", "client2 2025-06-18", "client2 2025-11-25",
        "client2 2026-07-28", "client2 default", "client2 auto", "inspector 2025-11-25",
        "conformance conformance-0.1 2025-11-25 server-initialize ping tools-list dns-rebinding-protection",
        "conformance-nokey conformance-0.1 2025-11-25 dns-rebinding-protection",
        "conformance conformance-0.2 2025-11-25 server-initialize ping tools-list dns-rebinding-protection "
        "server-session-lifecycle",
        "conformance conformance-0.2 2026-07-28 server-stateless tools-list http-header-validation "
        "http-custom-header-server-validation caching dns-rebinding-protection",
        "conformance-nokey conformance-0.2 2026-07-28 dns-rebinding-protection"),
    [](const ::testing::TestParamInfo<const char*>& info) {
      std::string name;
      for (const std::string& w : words(info.param)) {
        // The name stops at the first scenario: "conformance-nokey conformance-0.1 2025-11-25
        // dns-rebinding-protection" becomes conformance_nokey_conformance_0_1_2025_11_25. A
        // scenario with another prefix would run into the name, and entries that differ only in
        // their scenarios would share one, though test names must be unique.
        if (w.starts_with("server-") || w == "ping" || w.starts_with("tools-") || w.starts_with("http-") ||
            w.starts_with("dns-") || w == "caching")
          break;
        name += (name.empty() ? "" : "_") + w;
      }
      for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

}  // namespace
}  // namespace luma
