// Idle connections by the thousand, held by a client that needs no key: health keeps answering
// and tools keep running programs, under the descriptor limits a service really gets.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "support/luma_process.h"

namespace luma::stress {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Starts luma with the soft limit on open files that systemd gives a service (1,024) and the
// hard limit of this process, then gives this process room for the clients.
std::unique_ptr<Luma> startAtServiceLimits(long clientFds) {
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit service = saved;
  service.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
  setrlimit(RLIMIT_NOFILE, &service);
  LumaOptions o;
  o.fakePrograms = true;
  auto luma = std::make_unique<Luma>(o);
  luma->addProgram("uptime", "echo ' 10:00:00 up 1 day'\n");
  setrlimit(RLIMIT_NOFILE, &saved);
  raiseFDLimit(clientFds);
  return luma;
}

// Health from a new connection, and execute_command from a new connection and from one of the
// connections held since before.
void expectServing(Luma& luma, Client& held) {
  Client fresh(luma.port());
  auto start = Clock::now();
  auto health = fresh.exchange(getRequest("/mcp/health"), 1s);
  ASSERT_TRUE(health) << luma.log().substr(0, 4000);
  EXPECT_EQ(health->status, 200);
  EXPECT_LT(msSince(start), 1000.0);

  const std::string call = postRequest("/mcp/tools", toolCall(7, "execute_command", R"({"command":"uptime"})"));
  Client caller(luma.port());
  auto r = caller.exchange(call, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("up 1 day"), std::string::npos) << r->body;
  EXPECT_EQ(r->body.find("too many open files"), std::string::npos) << r->body;
  if (auto again = held.exchange(call, 5s)) {  // closed by the server when it made room
    EXPECT_NE(again->body.find("up 1 day"), std::string::npos) << again->body;
  }
}

// 1,100 idle connections are more than the 1,024 descriptors a service starts with: luma raises
// its own limit, so a new client and tool programs still get theirs.
TEST(StressConnections, ElevenHundredIdleConnectionsAtTheServiceSoftLimit) {
  auto luma = startAtServiceLimits(4096);
  ASSERT_TRUE(luma->ready()) << luma->log();
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max > 1024) {
    EXPECT_EQ(luma->log().find("Open file limit: 1024\n"), std::string::npos) << luma->log();
  }

  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 1100; ++i) {
    idle.push_back(std::make_unique<Client>(luma->port()));
    ASSERT_TRUE(idle.back()->connected()) << "connection " << i;
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_GE(luma->counts().fds, 1100);
  expectServing(*luma, *idle.front());
  expectServing(*luma, *idle.back());
}

// 10,000 idle connections under the service's real limits: past the connection cap (4,096) the
// longest idle ones are closed, so new clients are served, and luma's descriptors stay bounded.
TEST(StressConnections, TenThousandIdleConnections) {
  constexpr int kIdle = 10000;
  auto luma = startAtServiceLimits(kIdle + 512);
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < static_cast<rlim_t>(kIdle + 512)) GTEST_SKIP() << "hard limit " << own.rlim_max << " too low";
  ASSERT_TRUE(luma->ready()) << luma->log();

  std::vector<std::unique_ptr<Client>> idle;
  auto start = Clock::now();
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Client>(luma->port()));
    ASSERT_TRUE(idle.back()->connected()) << "connection " << i;
  }
  std::printf("%d connections opened in %.0f ms\n", kIdle, msSince(start));
  std::this_thread::sleep_for(500ms);
  int fds = luma->counts().fds;
  EXPECT_LE(fds, 4096 + 200);
  expectServing(*luma, *idle.back());

  std::vector<double> latencies;
  for (int i = 0; i < 200; ++i) {
    Client c(luma->port());
    auto t = Clock::now();
    auto r = c.exchange(getRequest("/mcp/health"), 1s);
    ASSERT_TRUE(r) << i;
    latencies.push_back(msSince(t));
  }
  std::printf("luma fds %d; health from new connections: p50 %.2f ms, p99 %.2f ms\n", fds, percentile(latencies, 50),
              percentile(latencies, 99));
  EXPECT_LT(percentile(latencies, 99), 1000.0);
}

// Sockets that each sent one byte and stalled, far more than the cap: a new client is still served
// at once, and a keep-alive connection that sent the key outlives them all.
TEST(StressConnections, OneByteSocketsDoNotLockOutClients) {
  LumaOptions o;
  o.apiKey = "stress-key";
  o.mcpYAML = "  max_connections: 200\n";
  Luma luma(o);
  ASSERT_TRUE(luma.ready()) << luma.log();
  raiseFDLimit(2048);
  const std::string list =
      postRequest("/mcp/tools", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "X-API-Key: stress-key\r\n");
  Client keyed(luma.port());
  auto before = keyed.exchange(list, 5s);
  ASSERT_TRUE(before);
  ASSERT_EQ(before->status, 200);

  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 1100; ++i) {
    stalled.push_back(std::make_unique<Client>(luma.port()));
    ASSERT_TRUE(stalled.back()->connected()) << "connection " << i;
    stalled.back()->send("P");
  }
  for (int i = 0; i < 20; ++i) {
    Client fresh(luma.port());
    auto start = Clock::now();
    auto health = fresh.exchange(getRequest("/mcp/health"), 1s);
    ASSERT_TRUE(health) << i;
    EXPECT_EQ(health->status, 200);
    EXPECT_LT(msSince(start), 1000.0);
  }
  auto after = keyed.exchange(list, 5s);
  ASSERT_TRUE(after) << "the keyed connection was closed";
  EXPECT_EQ(after->status, 200);
  EXPECT_LE(luma.counts().fds, 200 + 64);
}

}  // namespace
}  // namespace luma::stress
