// The real binary under a fake service manager: READY=1, then WATCHDOG=1 every half of
// $WATCHDOG_USEC while it runs; nothing more without the variable.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "support/luma_process.h"
#include "support/test_support.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

// The datagrams a socket at `path` receives within `window`.
std::vector<std::string> receive(int fd, std::chrono::milliseconds window) {
  std::vector<std::string> out;
  auto end = std::chrono::steady_clock::now() + window;
  for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
    pollfd p{fd, POLLIN, 0};
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
    if (poll(&p, 1, std::max(ms, 1)) <= 0) continue;
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n >= 0) out.emplace_back(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(WatchdogE2E, KeepAlivesOnlyUnderAWatchdog) {
  for (bool watched : {true, false}) {
    SCOPED_TRACE(watched);
    test::TempDir dir;
    std::string path = dir.path() + "/notify";
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    stress::LumaOptions o;
    o.env = {"NOTIFY_SOCKET=" + path};
    if (watched) o.env.push_back("WATCHDOG_USEC=400000");  // a keep-alive every 200 ms
    stress::Luma luma(o);
    ASSERT_TRUE(luma.ready());
    std::vector<std::string> got = receive(fd, 1500ms);
    close(fd);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "READY=1");
    size_t pings = std::count(got.begin(), got.end(), "WATCHDOG=1");
    if (watched) {
      EXPECT_GE(pings, 5u);
      EXPECT_LE(pings, 10u);
      // After the start banner, which stays the first line.
      const std::string log = luma.log();
      EXPECT_NE(log.find("Watchdog: keep-alive every 200ms while the service answers"), std::string::npos);
      EXPECT_LT(log.find("Starting LUMA"), log.find("Watchdog: keep-alive")) << log;
    } else {
      EXPECT_EQ(pings, 0u);
      EXPECT_EQ(got.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace luma
