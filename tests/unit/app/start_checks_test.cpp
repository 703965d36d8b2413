// The start checks: every problem in the order of the file, the first one that stops the service,
// and what the checks build (the access policy, the certificate pair) kept for the service.
#include "app/start_checks.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "http/tls.h"
#include "support/test_support.h"
#include "support/tls_support.h"

namespace luma {
namespace {

TEST(StartChecks, KeepWhatTheyBuilt) {
  test::TestPKI pki;
  test::TestPKI::Pair pair = pki.issue("localhost", "0A");
  Config config;
  config.Timezone = "UTC";
  StartChecked off = checkAtStart(config);
  EXPECT_TRUE(off.problems.empty());
  EXPECT_FALSE(off.access.keyed());
  EXPECT_EQ(off.tls, nullptr);

  config.MCP.Enabled = true;
  config.MCP.Port = 3000;
  config.MCP.APIKey = "k";
  StartChecked plain = checkAtStart(config);
  EXPECT_TRUE(plain.problems.empty());
  ASSERT_EQ(plain.access.keys.size(), 1u);
  EXPECT_EQ(plain.access.keys[0].name, "default");
  EXPECT_EQ(plain.tls, nullptr);

  config.MCP.TLS.CertFile = pair.cert;
  config.MCP.TLS.KeyFile = pair.key;
  StartChecked tls = checkAtStart(config);
  EXPECT_TRUE(tls.problems.empty());
  ASSERT_NE(tls.tls, nullptr);
  EXPECT_NE(tls.tls->current(), nullptr);
  EXPECT_EQ(tls.stopping(), nullptr);
}

TEST(StartChecks, TheFirstStoppingProblemEndsTheStart) {
  Config config;
  config.Timezone = "UTC";
  config.MCP.Enabled = true;
  config.MCP.Port = 70000;
  config.MCP.DisabledTools = {"nope"};
  config.MCP.TLS.CertFile = "/nonexistent/cert.pem";
  StartChecked checked = checkAtStart(config);
  std::vector<std::string> lines;
  for (const StartProblem& p : checked.problems) lines.push_back(p.line);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "MCP server error: listen tcp: address 70000: invalid port",
                       "Failed to load configuration: mcp.disabled_tools: unknown tool \"nope\"",
                       "Failed to set up TLS: mcp.tls.cert_file is set but mcp.tls.key_file is not",
                   }));
  ASSERT_NE(checked.stopping(), nullptr);
  EXPECT_EQ(checked.stopping(), &checked.problems[1]);
  EXPECT_EQ(checked.tls, nullptr);
}

// An audit path that is not a regular file (a FIFO would block the start) stops the service; a
// file, or one still to be created, passes.
TEST(StartChecks, TheAuditFileIsARegularFile) {
  test::TempDir dir;
  const std::string fifo = dir.path() + "/audit.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Config config;
  config.Timezone = "UTC";
  config.MCP.Enabled = true;
  config.MCP.Port = 3000;
  for (const std::string& path : {dir.path() + "/audit.log", dir.write("kept.log", "")}) {
    config.MCP.AuditLog = path;
    EXPECT_TRUE(checkAtStart(config).problems.empty()) << path;
  }
  config.MCP.AuditLog = fifo;
  StartChecked checked = checkAtStart(config);
  ASSERT_NE(checked.stopping(), nullptr);
  EXPECT_EQ(checked.stopping()->line,
            "Failed to load configuration: mcp.audit_log: " + fifo + " is not a regular file");
}

}  // namespace
}  // namespace luma
