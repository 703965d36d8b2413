// After 10 000 tool calls of every kind that runs a program or reads the host, the service holds
// the same descriptors, threads and child processes as before.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/luma_process.h"

namespace luma::stress {
namespace {

using namespace std::chrono_literals;

// The counts once the server has caught up with closed connections: the same in two readings
// 300 ms apart.
ProcessCounts settled(const Luma& luma) {
  ProcessCounts last = luma.counts();
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(300ms);
    ProcessCounts now = luma.counts();
    if (now.fds == last.fds && now.threads == last.threads && now.children == last.children) return now;
    last = now;
  }
  return last;
}

TEST(StressLeaks, TenThousandToolCallsLeaveNothingBehind) {
  LumaOptions options;
  options.fakePrograms = true;  // journalctl, docker and apt-get are the fakes
  Luma luma(options);
  ASSERT_TRUE(luma.ready()) << luma.log();
  const int baseThreads = luma.counts().threads;  // no tool has run yet: no worker thread
  test::TempDir logs;
  for (int i = 0; i < 5; ++i) logs.write("app" + std::to_string(i) + ".log", std::string(1000 * (i + 1), 'x'));

  // Calls that succeed, calls that fail, and calls whose program is killed by its time-out.
  const std::vector<std::string> calls = {
      toolCall(1, "list_commands"),
      toolCall(2, "execute_command", R"({"command":"uptime"})"),
      toolCall(3, "execute_command", R"({"command":"df"})"),
      toolCall(4, "execute_command", R"({"command":"no_such_command"})"),
      toolCall(5, "log_file_sizes", R"({"path":")" + logs.path() + R"(","limit":3})"),
      toolCall(6, "host_logs", R"({"lines":5})"),
      toolCall(7, "list_containers", "{}"),
      toolCall(8, "top_swap_processes", "{}"),
      toolCall(9, "install_package", R"({"package":"bad name;"})"),
      R"({"jsonrpc":"2.0","id":10,"method":"tools/list"})",
  };

  // Warm up once so that lazily opened descriptors (the log, /dev/null) are counted in both.
  {
    Client c(luma.port());
    for (const auto& call : calls) ASSERT_TRUE(c.exchange(postRequest("/mcp/tools", call), 30s));
  }
  // Worker threads stay 30 s after their last call, so that a stream of calls reuses them.
  ASSERT_TRUE(test::eventually([&] { return luma.counts().threads == baseThreads; }, 40s));
  ProcessCounts before = settled(luma);

  constexpr int kTotal = 10000, kClients = 8;
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      Client c(luma.port());
      for (int n; (n = next++) < kTotal;) {
        auto r = c.exchange(postRequest("/mcp/tools", calls[n % calls.size()]), 30s);
        if (!r || r->status != 200) ++failed;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed, 0);

  // Worker threads end once idle for 30 s; closed connections release their descriptors.
  test::eventually(
      [&] {
        ProcessCounts now = luma.counts();
        return now.fds == before.fds && now.threads == before.threads && now.children == 0;
      },
      40s);
  ProcessCounts after = settled(luma);
  std::printf("after %d tool calls: fds %d -> %d, threads %d -> %d, children %d -> %d, RSS %ld -> %ld kB\n", kTotal,
              before.fds, after.fds, before.threads, after.threads, before.children, after.children, before.rssKb,
              after.rssKb);
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.children, 0);

  EXPECT_TRUE(test::stopsCleanly(luma, 10s));
}

}  // namespace
}  // namespace luma::stress
