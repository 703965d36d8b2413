// The real binary under load: idle and slow connections beside health checks, and many tool
// calls at once.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/luma_process.h"

namespace luma::stress {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// 1000 connections that send nothing and 50 that send a request one byte a second hold no
// thread of the server: /mcp/health keeps answering within 10 ms at the 99th percentile.
TEST(StressLoad, IdleAndSlowConnectionsDoNotDelayHealth) {
  ASSERT_GE(raiseFDLimit(4096), 2048) << "need descriptors for 1000 connections";
  Luma luma;
  ASSERT_TRUE(luma.ready()) << luma.log();
  int threadsBefore = luma.counts().threads;

  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<Client>(luma.port()));
    ASSERT_TRUE(idle.back()->connected()) << "connection " << i;
  }
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 50; ++i) slow.push_back(std::make_unique<Client>(luma.port()));
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    const std::string request = getRequest("/mcp/health");
    for (size_t pos = 0; !stop && pos < request.size(); ++pos) {
      for (auto& c : slow) c->send(request.substr(pos, 1));
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  EXPECT_GE(luma.counts().fds, 1050);

  // Four clients measure at once for about 5 s (while the slow clients send a few bytes each),
  // each over its own keep-alive connection, plus a new connection for every tenth request.
  // A round disturbed by other work on the machine is measured again (up to three rounds): a
  // server held up by its connections would miss the mark in every round.
  auto measureRound = [&luma](int& failures) {
    std::vector<double> latencies[4];
    std::atomic<int> failed{0};
    std::vector<std::thread> checkers;
    for (auto& out : latencies) {
      checkers.emplace_back([&luma, &out, &failed] {
        Client keep(luma.port());
        for (int i = 0; i < 1000; ++i) {
          auto start = Clock::now();
          std::optional<test::RawResponse> r;
          if (i % 10 == 0) {
            Client fresh(luma.port());
            r = fresh.exchange(getRequest("/mcp/health"), 2s);
          } else {
            r = keep.exchange(getRequest("/mcp/health"), 2s);
          }
          out.push_back(msSince(start));
          if (!r || r->status != 200) ++failed;
          std::this_thread::sleep_for(5ms);
        }
      });
    }
    for (auto& t : checkers) t.join();
    failures += failed;
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    double p50 = percentile(all, 50), p99 = percentile(all, 99);
    std::printf("health with 1000 idle + 50 slow connections: %zu requests, p50 %.3f ms, p99 %.3f ms\n", all.size(),
                p50, p99);
    return p99;
  };
  int failures = 0;
  double p99 = measureRound(failures);
  for (int round = 2; round <= 3 && p99 >= 10.0; ++round) p99 = std::min(p99, measureRound(failures));
  stop = true;
  dripper.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LT(p99, 10.0);
  // Idle connections cost no thread.
  EXPECT_LE(luma.counts().threads, threadsBefore + 2);

  // The idle connections are still served: one of them asks now.
  auto late = idle[500]->exchange(getRequest("/mcp/health"), 2s);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);

  idle.clear();
  slow.clear();
  luma.signal(SIGTERM);
  auto status = luma.wait(10s);
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// 256 clients call list_commands back to back (15 s here; the same run scaled to a CI budget of
// the 60 s one would take): every call succeeds, the server's threads stay bounded by its worker
// limit, and its memory does not grow once warm.
TEST(StressLoad, ManyConcurrentToolCalls) {
  ASSERT_GE(raiseFDLimit(4096), 1024);
  Luma luma;
  ASSERT_TRUE(luma.ready()) << luma.log();
  constexpr int kClients = 256;
  constexpr auto kDuration = 15s;
  const std::string request = postRequest("/mcp/tools", toolCall(1, "list_commands"));

  std::atomic<bool> stop{false};
  std::atomic<long> calls{0}, errors{0};
  std::string firstError;
  std::mutex errorMu;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      Client c(luma.port());
      while (!stop) {
        auto r = c.exchange(request, 10s);
        bool ok = r && r->status == 200 && r->body.find("\"error\"") == std::string::npos &&
                  r->body.find("\"isError\":false") != std::string::npos;
        ++calls;
        if (!ok) {
          ++errors;
          std::lock_guard lock(errorMu);
          if (firstError.empty()) firstError = r ? std::to_string(r->status) + " " + r->body : "no reply";
          return;
        }
      }
    });
  }
  int maxThreads = 0;
  long warmRSS = 0, lastRSS = 0;
  auto start = Clock::now();
  while (Clock::now() - start < kDuration) {
    std::this_thread::sleep_for(250ms);
    ProcessCounts c = luma.counts();
    maxThreads = std::max(maxThreads, c.threads);
    if (warmRSS == 0 && Clock::now() - start >= 5s) warmRSS = c.rssKb;
    lastRSS = c.rssKb;
  }
  stop = true;
  for (auto& t : clients) t.join();

  std::printf(
      "%ld calls of list_commands from %d clients in 15 s (%.0f/s); max threads %d; RSS %ld kB at 5 s, "
      "%ld kB at 15 s\n",
      calls.load(), kClients, calls.load() / 15.0, maxThreads, warmRSS, lastRSS);
  EXPECT_EQ(errors, 0) << firstError;
  EXPECT_GT(calls, 1000);
  // 64 tool workers, the I/O threads and the service's own few.
  EXPECT_LE(maxThreads, 64 + 8);
  EXPECT_LE(lastRSS - warmRSS, 2048) << "RSS grew from " << warmRSS << " kB to " << lastRSS << " kB";

  EXPECT_TRUE(test::stopsCleanly(luma, 10s));
}

// Keys "default" and "b" flood the server with calls that hang (40 each, more than a key's share
// of 32): between them they hold all but the 8 places kept for the others, the rest of their calls
// are refused as busy, and key "c"'s call starts and ends within a second.
TEST(StressLoad, FloodingKeysLeaveRoomForAnotherKey) {
  ASSERT_GE(raiseFDLimit(4096), 1024);
  LumaOptions o;
  o.apiKey = "stress-key-a";
  o.fakePrograms = true;
  o.mcpYAML = "  keys:\n    - name: b\n      key: stress-key-b\n    - name: c\n      key: stress-key-c\n";
  Luma luma(o);
  luma.addProgram("df", "exec sleep 20\n");
  luma.addProgram("uptime", "echo ' 10:00 up 3 days'\n");
  ASSERT_TRUE(luma.ready()) << luma.log();
  auto call = [](const std::string& key, const std::string& command) {
    return postRequest("/mcp/tools", toolCall(1, "execute_command", R"({"command":")" + command + R"("})"),
                       "X-API-Key: " + key + "\r\n");
  };

  constexpr int kFlood = 40;
  std::vector<std::unique_ptr<Client>> flood;
  for (const char* key : {"stress-key-a", "stress-key-b"}) {
    for (int i = 0; i < kFlood; ++i) {
      flood.push_back(std::make_unique<Client>(luma.port()));
      ASSERT_TRUE(flood.back()->send(call(key, "df")));
    }
  }
  // 32 of the first key's and 24 of the second's run; the other 24 are refused at once.
  std::vector<bool> answered(flood.size());
  int busy = 0, other = 0;
  auto settled = [&] {
    for (size_t i = 0; i < flood.size(); ++i) {
      if (answered[i]) continue;
      auto r = flood[i]->read(false, 10ms);
      if (!r) continue;
      answered[i] = true;
      if (r->status == 503 && r->body.find("Server busy: too many tool calls waiting") != std::string::npos) {
        ++busy;
      } else {
        ++other;
      }
    }
    return busy + other >= 2 * kFlood - 56 && luma.children().size() == 56;
  };
  EXPECT_TRUE(test::eventually(settled, 10s)) << luma.children().size() << " running";
  EXPECT_EQ(busy, 2 * kFlood - 56);
  EXPECT_EQ(other, 0);

  Client third(luma.port());
  const auto start = Clock::now();
  auto served = third.exchange(call("stress-key-c", "uptime"), 1s);
  const double ms = msSince(start);
  ASSERT_TRUE(served) << "no reply within a second";
  EXPECT_EQ(served->status, 200) << served->body;
  EXPECT_NE(served->body.find("10:00 up 3 days"), std::string::npos) << served->body;
  std::printf("key c answered in %.0f ms while keys a and b hold 56 hanging calls\n", ms);
  EXPECT_LT(ms, 1000);
}

}  // namespace
}  // namespace luma::stress
