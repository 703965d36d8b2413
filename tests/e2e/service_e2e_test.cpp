// The real luma binary: command line, heartbeats, shutdown.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "config/build_info.h"
#include "support/child.h"
#include "support/http_stub.h"
#include "support/test_support.h"

namespace luma {
namespace {

using namespace std::chrono_literals;
using test::Child;

struct LumaRun {
  int status;  // exit status, or -signal
  std::string out;
  std::string err;
};

LumaRun runLuma(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  test::TempDir dir;
  std::vector<std::string> argv{LUMA_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  // Standard output goes through a shell-free redirect: wrap with `sh -c 'exec "$0" "$@" >file'`.
  std::vector<std::string> shArgv{"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$LUMA_TEST_OUT\""};
  shArgv.insert(shArgv.end(), argv.begin(), argv.end());
  std::vector<std::string> fullEnv = env;
  fullEnv.push_back("LUMA_TEST_OUT=" + dir.path() + "/out");
  Child child(shArgv, fullEnv, dir.path() + "/err");
  auto status = child.wait(10s);
  EXPECT_TRUE(status.has_value());
  int code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return {code, test::readFile(dir.path() + "/out"), test::readFile(dir.path() + "/err")};
}

TEST(ServiceE2E, CommandLineModes) {
  std::string versionPrefix = std::string("luma ") + build::version + "\ncommit:  ";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outPrefix;
    std::string errContains;
  } cases[] = {
      {{"version", "extra", "words"}, 0, versionPrefix, ""},
      {{"-version", "-config", "/nonexistent.yaml"}, 0, versionPrefix, ""},
      {{"--version"}, 0, versionPrefix, ""},
      {{"-h"}, 0, "", "Usage of luma:\n  -config string\n"},
      {{"-bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of luma:"},
      {{"-config"}, 2, "", "flag needs an argument: -config\n"},
      {{"-config", "/nonexistent.yaml"},
       1,
       "",
       "Failed to load configuration: failed to read config file: open /nonexistent.yaml: no such file or directory\n"},
      // A directory fails at its first read like any unreadable file (it used to load as empty).
      {{"-config", "/"}, 1, "", "Failed to load configuration: failed to read config file: read /: is a directory\n"},
      // A first word that is not a flag ends the flags: the default path from LUMA_CONFIG is used.
      {{"serve", "-version"}, 1, "", "Failed to load configuration: failed to read config file: open /nope/env.yaml"},
      // The configuration check: the service's own line, and nothing is started.
      {{"check-config", "-config", "/nonexistent.yaml"},
       1,
       "",
       "Failed to load configuration: failed to read config file: open /nonexistent.yaml: no such file or directory\n"},
      {{"check-config"}, 1, "", "Failed to load configuration: failed to read config file: open /nope/env.yaml"},
  };
  for (const auto& tc : cases) {
    LumaRun r = runLuma(tc.args, {"LUMA_CONFIG=/nope/env.yaml"});
    EXPECT_EQ(r.status, tc.status) << tc.args[0];
    EXPECT_TRUE(r.out.starts_with(tc.outPrefix)) << tc.args[0] << ": " << r.out;
    EXPECT_NE(r.err.find(tc.errContains), std::string::npos) << tc.args[0] << ": " << r.err;
  }
  LumaRun v = runLuma({"version"});
  EXPECT_NE(v.out.find("\nchannel: staging\nbuilt:   "), std::string::npos);
  EXPECT_TRUE(v.out.ends_with("Z\n"));
}

TEST(ServiceE2E, BeatsEverySecondAndStopsOnSigterm) {
  test::TempDir dir;
  test::HTTPStub echo([](const test::StubRequest&) { return test::StubReply{200, "{\"ip\":\"192.0.2.1\"}"}; });
  test::HTTPStub receiver([](const test::StubRequest&) { return test::StubReply{204, ""}; });
  std::string config =
      dir.write("config.yaml", "server:\n  id: e2e\n  name: box\nheartbeat_webhook_url: " + receiver.url("/hb") +
                                   "\ninterval_seconds: 1\n");
  Child luma({LUMA_BINARY, "-config", config}, {"LUMA_PUBLIC_IP_URL=" + echo.url("/?format=json")},
             dir.path() + "/err");
  ASSERT_TRUE(test::eventually([&] { return receiver.requests().size() >= 3; }, 5s));
  EXPECT_TRUE(test::stopsCleanly(luma, 5s));

  std::string log = test::readFile(dir.path() + "/err");
  // The banner is the first line (after the "YYYY/MM/DD HH:MM:SS " stamp); start-up notes such as
  // the open file limit follow the banner's own lines.
  std::string first = log.substr(0, log.find('\n'));
  EXPECT_TRUE(first.size() > 20 && first.substr(20).starts_with("Starting LUMA ")) << log;
  size_t webhookLine = log.find("Heartbeat webhook: ");
  size_t fileLimitLine = log.find("Open file limit: ");
  EXPECT_NE(fileLimitLine, std::string::npos) << log;
  EXPECT_LT(webhookLine, fileLimitLine) << log;
  for (const char* line :
       {"Server: box (ID: e2e)\n", "LUMA service running with 1 second heartbeat interval\n",
        "First run - storing IP address: 192.0.2.1\n", "Received signal: terminated. Shutting down gracefully...\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_NE(receiver.requests()[1].body.find("\"ip_changed\":false"), std::string::npos);
}

}  // namespace
}  // namespace luma
