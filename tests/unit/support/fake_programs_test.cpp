// The fake host programs of tests/fixtures/bin that tool tests put first on PATH.
#include <gtest/gtest.h>

#include "base/process.h"
#include "support/test_support.h"

namespace luma::test {
namespace {

using namespace std::chrono_literals;
using process::Capture;
using process::RunResult;

class FakeProgramsTest : public ::testing::Test {
 protected:
  // Caller entries come first in the environment, then the three the fakes need. The fixture
  // directory leads PATH so its programs win over installed ones, while the real PATH stays behind
  // it for whatever else is looked up. Each call gets its own deadline of two seconds.
  RunResult run(const std::vector<std::string>& argv, std::vector<std::string> env = {}) {
    const char* path = std::getenv("PATH");
    env.push_back("PATH=" + fixture("bin") + ":" + (path ? path : ""));
    env.push_back("LUMA_FAKE_LOG=" + log);
    env.push_back("LUMA_FAKE_DIR=" + dir.path());
    return process::run(argv, process::deadlineAfter(2s), {.capture = Capture::Separate, .env = env});
  }

  TempDir dir;
  // Must stay declared after dir, because its initializer reads dir.path() and members are built
  // in declaration order.
  std::string log = dir.path() + "/calls.log";
};

// The arguments cover blanks, quotes, a dollar sign, a newline and an empty string, so a log that
// split or joined on any of these would not read back equal. All three runs append to one log,
// which keeps call order.
TEST_F(FakeProgramsTest, RecordEveryArgumentExactly) {
  std::vector<std::string> tricky = {"logs", "--tail", "5", "a b", "'q\"$x", "line\nfeed", "", "-"};
  std::vector<std::string> argv = {"docker"};
  argv.insert(argv.end(), tricky.begin(), tricky.end());
  EXPECT_TRUE(run(argv).ok());
  EXPECT_TRUE(run({"journalctl"}).ok());
  EXPECT_TRUE(run({"which", "apt-get"}).ok());
  std::vector<FakeCall> want = {{"docker", tricky}, {"journalctl", {}}, {"which", {"apt-get"}}};
  EXPECT_EQ(readFakeCalls(log), want);
}

// Canned files are named by program, then subcommand, then stream or status. The journalctl call
// starts with an option instead of a subcommand, and its reply comes from the "any" file.
TEST_F(FakeProgramsTest, CannedRepliesAndDefaults) {
  dir.write("docker.ps.out", "abc|web\n");
  dir.write("docker.ps.err", "warning\n");
  dir.write("docker.ps.status", "3");
  dir.write("journalctl.any.out", "canned journal\n");
  RunResult ps = run({"docker", "ps", "--format", "{{.ID}}"});
  EXPECT_EQ(ps.exitCode, 3);
  EXPECT_EQ(ps.output, "abc|web\n");
  EXPECT_EQ(ps.errorOutput, "warning\n");
  EXPECT_EQ(run({"journalctl", "-n", "5"}).output, "canned journal\n");

  RunResult info = run({"docker", "info"});  // no canned file: the default
  EXPECT_TRUE(info.ok());
  EXPECT_NE(info.output.find("Server Version"), std::string::npos);
  RunResult dry = run({"apt-get", "install", "--dry-run", "-y", "curl"});
  EXPECT_NE(dry.output.find("\nInst curl "), std::string::npos) << dry.output;
  RunResult which = run({"which", "apt-get"});
  EXPECT_EQ(which.output, fixture("bin") + "/apt-get\n");
  EXPECT_EQ(run({"which", "luma-no-such-program"}).exitCode, 1);
}

// The engine can be down for one call through the environment, or for later calls through a
// docker.down file. The second run passes no variable, so its failure comes from the file alone.
TEST_F(FakeProgramsTest, DockerEngineDown) {
  RunResult byEnv = run({"docker", "info"}, {"LUMA_FAKE_DOCKER_DOWN=1"});
  EXPECT_EQ(byEnv.exitCode, 1);
  EXPECT_NE(byEnv.errorOutput.find("Is the docker daemon running?"), std::string::npos);
  dir.write("docker.down", "");
  EXPECT_EQ(run({"docker", "ps"}).exitCode, 1);
  EXPECT_EQ(readFakeCalls(log).size(), 2u);  // calls are recorded also when the engine is down
}

}  // namespace
}  // namespace luma::test
