// The real binary at its bounds: the stop with a hanging webhook or running programs, SIGHUP,
// a standard error that nobody reads, overlapping monitoring cycles, and the log of requests that
// fail authentication.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/luma_process.h"

namespace luma::stress {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Alive and not a zombie left for init to reap.
bool alive(pid_t pid) {
  std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Stops the service and returns how long it took; fails unless it exits with status 0.
double stopWithin(Luma& luma, std::chrono::milliseconds bound, int sig = SIGTERM) {
  auto start = Clock::now();
  luma.signal(sig);
  auto status = luma.wait(bound);
  double took = secondsSince(start);
  EXPECT_TRUE(status.has_value()) << "still running " << took << " s after the signal\n" << luma.log();
  if (status) {
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << luma.log();
  }
  return took;
}

// A heartbeat receiver that never answers holds neither the start nor the stop: SIGTERM during
// the first heartbeat ends the service at once, with status 0. SIGHUP before it is logged and
// changes nothing.
TEST(BoundsE2E, StopDuringAHangingHeartbeatAndHangupIgnored) {
  FaultyReceiver hanging(FaultyReceiver::Mode::NeverAnswer);
  LumaOptions o;
  o.heartbeatURL = hanging.url("/hb");
  Luma luma(o);
  ASSERT_TRUE(test::eventually([&] { return hanging.requests() >= 1; }, 5s));
  luma.signal(SIGHUP);
  ASSERT_TRUE(test::eventually(
      [&] {
        return luma.log().find("Received signal: hangup. Ignored: there is nothing to reload") != std::string::npos;
      },
      2s))
      << luma.log();
  EXPECT_FALSE(luma.wait(200ms).has_value());
  double took = stopWithin(luma, 3s);
  EXPECT_LT(took, 1.0) << luma.log();
  EXPECT_NE(luma.log().find("Received signal: terminated. Shutting down gracefully..."), std::string::npos);
}

// Read-only programs of running tool calls are ended with the stop: one that obeys SIGTERM at
// once, one that ignores it by SIGKILL 2 s later. Nothing of theirs outlives the service.
TEST(BoundsE2E, StopEndsRunningToolPrograms) {
  struct Case {
    const char* name;
    const char* body;
    double minSeconds, maxSeconds;
  } cases[] = {
      {"obeys", "sleep 30\n", 0.0, 1.5},
      {"ignores", "trap '' TERM\nsleep 30\n", 1.8, 4.0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LumaOptions o;
    o.fakePrograms = true;
    Luma luma(o);
    luma.addProgram("uptime", std::string("echo $$ >\"$LUMA_FAKE_DIR.pid\"\n") + tc.body);
    ASSERT_TRUE(luma.ready()) << luma.log();
    Client c(luma.port());
    ASSERT_TRUE(c.send(postRequest("/mcp/tools", toolCall(1, "execute_command", R"({"command":"uptime"})"))));
    std::string pidFile = luma.dir() + "/fake.pid";
    ASSERT_TRUE(test::eventually([&] { return !test::readFile(pidFile).empty(); }, 5s)) << luma.log();
    pid_t program = std::atoi(test::readFile(pidFile).c_str());
    std::this_thread::sleep_for(100ms);  // past the trap
    double took = stopWithin(luma, 6s);
    EXPECT_GE(took, tc.minSeconds);
    EXPECT_LE(took, tc.maxSeconds);
    EXPECT_TRUE(test::eventually([&] { return !alive(program); }, 2s)) << "program " << program << " survived";
  }
}

// A package install in progress gets time to finish (logged), then the service exits 0.
TEST(BoundsE2E, StopWaitsForAPackageInstall) {
  LumaOptions o;
  o.fakePrograms = true;
  Luma luma(o);
  std::string started = luma.dir() + "/started", done = luma.dir() + "/installed";
  luma.addProgram("apt-get", "case \" $* \" in\n  *' --no-upgrade '*) echo yes >\"" + started +
                                 "\"; sleep 2; echo yes >\"" + done + "\" ;;\nesac\nexec \"" +
                                 test::fixture("bin/apt-get") + "\" \"$@\"\n");
  ASSERT_TRUE(luma.ready()) << luma.log();
  Client c(luma.port());
  ASSERT_TRUE(
      c.send(postRequest("/mcp/tools", toolCall(1, "install_package", R"({"package":"htop","dry_run":"false"})"))));
  ASSERT_TRUE(test::eventually([&] { return !test::readFile(started).empty(); }, 5s)) << luma.log();
  double took = stopWithin(luma, 8s);
  EXPECT_GE(took, 1.0);
  EXPECT_EQ(test::readFile(done), "yes\n") << luma.log();
  EXPECT_NE(luma.log().find("Waiting up to 1m0s for install_package htop to finish"), std::string::npos) << luma.log();
  EXPECT_EQ(luma.log().find("Killing "), std::string::npos) << luma.log();
}

// Standard error on a pipe that nobody reads: the service goes on answering; once the pipe is
// read again, the count of the lines dropped meanwhile is written.
TEST(BoundsE2E, StandardErrorThatNobodyReads) {
  test::TempDir dir;
  std::string fifo = dir.path() + "/stderr";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  LumaOptions o;
  o.stderrPath = fifo;
  Luma luma(o);
  ASSERT_TRUE(luma.ready(10s));
  // Each of these requests logs two lines of about 330 bytes: 8,000 are more than the pipe and
  // the 4 MiB queue hold.
  Client c(luma.port());
  const std::string unknown = "/" + std::string(300, 'u');
  auto start = Clock::now();
  int answered = 0;
  for (int i = 0; i < 8000; ++i) {
    auto r = c.exchange(getRequest(unknown), 2s);
    if (!r || r->status != 404) break;
    ++answered;
  }
  EXPECT_EQ(answered, 8000) << "after " << secondsSince(start) << " s";
  auto health = c.exchange(getRequest("/mcp/health"), 1s);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  std::string log;
  auto readSome = [&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(reader, buf, sizeof buf)) > 0) log.append(buf, static_cast<size_t>(n));
    return log.find("lines dropped while standard error was blocked") != std::string::npos;
  };
  EXPECT_TRUE(test::eventually(readSome, 5s)) << log.substr(0, 2000);
  stopWithin(luma, 3s);
  readSome();
  close(reader);
  EXPECT_NE(log.find("Received signal: terminated. Shutting down gracefully..."), std::string::npos);
  // Lines are whole: every line starts with a date.
  size_t bad = 0;
  for (size_t pos = 0; pos < log.size();) {
    size_t end = log.find('\n', pos);
    if (end == std::string::npos) break;
    if (log.compare(pos, 2, "20") != 0) ++bad;
    pos = end + 1;
  }
  EXPECT_EQ(bad, 0u);
}

// Cycles that run longer than the interval (each verifies a breach for about 20 s): at most 3 at
// once, the ticks in between are skipped with a line each.
TEST(BoundsE2E, MonitoringCyclesAreCapped) {
  LumaOptions o;
  o.withMCP = false;
  o.monitoringYAML =
      "monitoring:\n  enabled: true\n  interval_seconds: 1\n"
      "  thresholds:\n    cpu_percent: -1\n    memory_percent: 1000\n    disk_percent: 1000\n    swap_percent: 1000\n";
  Luma luma(o);
  ASSERT_TRUE(test::eventually(
      [&] { return countOf(luma.log(), "Monitoring cycle skipped: 3 cycles still running") >= 2; }, 10s))
      << luma.log();
  EXPECT_LE(luma.counts().threads, 16) << luma.log();
  stopWithin(luma, 3s);
}

// A flood of requests without the key: the lines of at most 20 a second are logged, the others
// counted in one line; long header values and paths are cut.
TEST(BoundsE2E, UnauthorizedFloodIsNotLoggedInFull) {
  LumaOptions o;
  o.apiKey = "secret";
  Luma luma(o);
  ASSERT_TRUE(luma.ready()) << luma.log();
  Client c(luma.port());
  const std::string longAgent(5000, 'a');
  for (int i = 0; i < 200; ++i) {
    auto r = c.exchange(postRequest("/mcp/tools", toolCall(i, "execute_command", R"({"command":"uptime"})"),
                                    "User-Agent: " + longAgent + "\r\n"),
                        2s);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 401);
  }
  std::this_thread::sleep_for(1100ms);
  Client other(luma.port());
  ASSERT_TRUE(other.exchange(getRequest("/" + std::string(1000, 'p') + "/x"), 2s));
  // The count comes from the limit's own timer about a second after the flood; the log is
  // written behind the replies, so the later request's lines are waited for too.
  ASSERT_TRUE(test::eventually(
      [&] {
        std::string text = luma.log();
        return text.find("more unauthorized requests not logged") != std::string::npos &&
               text.find("[MCP ERROR] 404 Not Found: GET /ppp") != std::string::npos;
      },
      2s))
      << luma.log();
  std::string log = luma.log();
  size_t logged = countOf(log, "[MCP] UNAUTHORIZED: Authentication failed");
  EXPECT_GE(logged, 20u);
  EXPECT_LE(logged, 40u);  // the flood may span two seconds
  size_t reported = 0;
  for (size_t pos = log.find("[MCP] "); pos != std::string::npos; pos = log.find("[MCP] ", pos + 1)) {
    size_t end = log.find(" more unauthorized requests not logged", pos);
    if (end != std::string::npos && log.find('\n', pos) > end)
      reported += std::stoul(log.substr(pos + 6, end - pos - 6));
  }
  EXPECT_EQ(logged + reported, 200u) << log;
  EXPECT_NE(log.find("(" + std::string(256, 'a') + "…(5000 bytes))"), std::string::npos);
  EXPECT_NE(log.find("[MCP CONN] GET /" + std::string(255, 'p') + "…(1003 bytes) from"), std::string::npos) << log;
  EXPECT_NE(log.find("[MCP ERROR] 404 Not Found: GET /" + std::string(255, 'p') + "…(1003 bytes) from"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(std::string(257, 'a')), std::string::npos);
  stopWithin(luma, 3s);
}

}  // namespace
}  // namespace luma::stress
