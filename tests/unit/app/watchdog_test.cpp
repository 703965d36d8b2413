// The watchdog against a fake notify socket: keep-alives at the period while every part answers,
// none while the MCP I/O thread is stalled (a task posted to it that blocks) or the loop stands
// still, and $WATCHDOG_USEC / $WATCHDOG_PID.
#include "app/watchdog.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include <gtest/gtest.h>

#include "app/notify.h"
#include "app/watchdog_probes.h"
#include "http/http_server.h"
#include "support/test_support.h"

namespace luma {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A datagram socket at a path that plays the service manager; records when each datagram came.
class FakeManager {
 public:
  explicit FakeManager(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~FakeManager() { close(fd_); }
  bool bound() const { return bound_; }
  // The datagrams that arrive within `window`, with their arrival times.
  std::vector<std::pair<std::string, Steady::time_point>> collect(std::chrono::milliseconds window) const {
    std::vector<std::pair<std::string, Steady::time_point>> out;
    auto end = Steady::now() + window;
    for (auto now = Steady::now(); now < end; now = Steady::now()) {
      pollfd p{fd_, POLLIN, 0};
      int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
      if (poll(&p, 1, std::max(ms, 1)) <= 0) continue;
      char buf[256];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n >= 0) out.emplace_back(std::string(buf, static_cast<size_t>(n)), Steady::now());
    }
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(WatchdogConcurrency, PingsWhileTheIOThreadRunsAndStopsWhenItStalls) {
  test::TempDir dir;
  FakeManager manager(dir.path() + "/notify");
  ASSERT_TRUE(manager.bound());
  // A real HTTP server's I/O thread, probed as the service probes the MCP server's.
  Result<std::unique_ptr<HTTPServer>> server =
      HTTPServer::listen(ListenAddress{"127.0.0.1", 0}, [](const ServerRequest&, ReplyFunction) {});
  ASSERT_TRUE(server.ok());
  std::thread io([&] { (void)(*server)->serve(); });
  const auto period = 50ms;
  Watchdog watchdog(period,
                    {postedTaskProbe("the I/O thread",
                                     [&](std::function<void()> task) {
                                       (*server)->post(std::move(task));
                                       return true;
                                     })},
                    [&] { return sendNotification(dir.path() + "/notify", "WATCHDOG=1"); });
  test::LogCapture logs;
  watchdog.start();

  auto pings = manager.collect(400ms);
  ASSERT_GE(pings.size(), 5u);
  for (size_t i = 0; i < pings.size(); ++i) {
    EXPECT_EQ(pings[i].first, "WATCHDOG=1");
    if (i > 0) {
      EXPECT_GE(pings[i].second - pings[i - 1].second, 40ms) << i;  // one per period, no burst
    }
  }

  // The test hook: a task that holds the I/O thread until released.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  (*server)->post([released] { released.wait(); });
  manager.collect(2 * period);  // the round in flight may still ping
  EXPECT_EQ(manager.collect(300ms).size(), 0u);
  EXPECT_TRUE(logs.contains("Watchdog: the I/O thread shows no progress; keep-alive withheld"));

  release.set_value();
  EXPECT_GE(manager.collect(300ms).size(), 2u);
  EXPECT_TRUE(logs.contains("Watchdog: every part answers again"));
  watchdog.stop();
  (*server)->stop();
  io.join();
}

// A loop that stops turning stops the pings, unless it is inside a step it has bounded.
TEST(WatchdogConcurrency, LoopThatStandsStillUnlessBusy) {
  test::TempDir dir;
  FakeManager manager(dir.path() + "/notify");
  ASSERT_TRUE(manager.bound());
  LoopLiveness loop;
  Watchdog watchdog(30ms, {serviceLoopProbe(loop)},
                    [&] { return sendNotification(dir.path() + "/notify", "WATCHDOG=1"); });
  watchdog.start();
  // Standing still: the first round counts as progress, then nothing.
  manager.collect(100ms);
  EXPECT_EQ(manager.collect(200ms).size(), 0u);
  // Inside a bounded step (a heartbeat) until well after the checks below.
  loop.busyUntil =
      std::chrono::duration_cast<std::chrono::nanoseconds>((Steady::now() + 1h).time_since_epoch()).count();
  EXPECT_GE(manager.collect(200ms).size(), 3u);
  loop.busyUntil = 0;
  std::atomic<bool> stop{false};
  std::thread turning([&] {
    while (!stop) {
      ++loop.turns;
      std::this_thread::sleep_for(5ms);
    }
  });
  manager.collect(60ms);
  EXPECT_GE(manager.collect(200ms).size(), 3u);
  stop = true;
  turning.join();
}

TEST(Watchdog, TimeoutFromTheEnvironment) {
  std::string self = std::to_string(getpid());
  struct Case {
    const char* usec;
    std::string pid;
    std::optional<std::chrono::microseconds> timeout;
  } cases[] = {
      {"", "", std::nullopt},      {"60000000", "", 60s},
      {"60000000", self, 60s},     {"60000000", "1", std::nullopt},  // another process's watchdog
      {"0", "", std::nullopt},     {"-5", "", std::nullopt},
      {"12abc", "", std::nullopt}, {"99999999999999999999999", "", std::nullopt},
  };
  for (const auto& tc : cases) {
    test::ScopedEnv usec("WATCHDOG_USEC", tc.usec);
    test::ScopedEnv pid("WATCHDOG_PID", tc.pid);
    EXPECT_EQ(watchdogTimeoutFromEnvironment(), tc.timeout) << tc.usec << " " << tc.pid;
  }
}

}  // namespace
}  // namespace luma
