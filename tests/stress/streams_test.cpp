// Streamed tool calls under load: 200 clients at once each ask for progress on a call that runs
// for seconds; every one gets its progress and then its result on an event stream, and the
// server's threads and memory stay bounded as for plain calls.
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/luma_process.h"

namespace luma::stress {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The body of a chunked reply, once its last chunk arrived.
std::optional<std::string> dechunk(const std::string& raw) {
  std::string body;
  size_t pos = 0;
  for (;;) {
    size_t line = raw.find("\r\n", pos);
    if (line == std::string::npos) return std::nullopt;
    size_t size = std::stoul(raw.substr(pos, line - pos), nullptr, 16);
    if (size == 0) return raw.find("\r\n", line + 2) == std::string::npos ? std::nullopt : std::optional(body);
    if (raw.size() < line + 2 + size + 2) return std::nullopt;
    body.append(raw, line + 2, size);
    pos = line + 2 + size + 2;
  }
}

// The data of the last event of an event stream.
std::string lastEvent(const std::string& events) {
  size_t start = events.rfind("event: message\ndata: ");
  if (start == std::string::npos || !events.ends_with("\n\n")) return "";
  start += 21;
  return events.substr(start, events.size() - 2 - start);
}

struct Streamed {
  std::string head;
  std::string body;  // the events, de-chunked
};

// Sends `request` and reads a chunked reply to its end within `timeout`.
std::optional<Streamed> streamedExchange(Client& c, const std::string& request, std::chrono::milliseconds timeout) {
  if (!c.send(request)) return std::nullopt;
  auto deadline = Clock::now() + timeout;
  std::string raw;
  for (;;) {
    size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      if (auto body = dechunk(raw.substr(headEnd + 4))) return Streamed{raw.substr(0, headEnd), *body};
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char buf[16384];
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    raw.append(buf, static_cast<size_t>(n));
  }
}

TEST(StressStreams, ManyConcurrentStreamedCallsWithProgress) {
  ASSERT_GE(raiseFDLimit(4096), 1024);
  LumaOptions o;
  o.fakePrograms = true;
  o.mcpYAML = "  max_calls_per_key: 256\n";
  Luma luma(o);
  // Long enough for a keep-alive notification between the first one and the result.
  luma.addProgram("uptime", "sleep 3; echo ' 10:00 up 3 days'\n");
  ASSERT_TRUE(luma.ready()) << luma.log();
  constexpr int kClients = 200;
  const std::string request =
      postRequest("/mcp/tools",
                  R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"execute_command",)"
                  R"("arguments":{"command":"uptime"},"_meta":{"progressToken":"p"}}})",
                  "Accept: application/json, text/event-stream\r\n");

  std::atomic<bool> sampling{true};
  int maxThreads = 0;
  std::thread sampler([&] {
    while (sampling) {
      maxThreads = std::max(maxThreads, luma.counts().threads);
      std::this_thread::sleep_for(100ms);
    }
  });
  std::vector<long> rss;
  for (int round = 0; round < 2; ++round) {
    std::atomic<int> failed{0};
    std::string firstError;
    std::mutex errorMu;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&] {
        Client c(luma.port());
        auto r = streamedExchange(c, request, 60s);
        bool ok = r && r->head.starts_with("HTTP/1.1 200") &&
                  r->head.find("Content-Type: text/event-stream") != std::string::npos &&
                  countOf(r->body, "\"method\":\"notifications/progress\"") >= 2 &&
                  lastEvent(r->body).starts_with(R"({"jsonrpc":"2.0","id":1,"result":)") &&
                  lastEvent(r->body).find("\"isError\":false") != std::string::npos;
        if (!ok) {
          ++failed;
          std::lock_guard lock(errorMu);
          if (firstError.empty()) firstError = r ? r->head + "\n" + r->body : "no complete reply";
        }
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(failed, 0) << firstError;
    rss.push_back(luma.counts().rssKb);
  }
  sampling = false;
  sampler.join();
  std::printf("%d streamed calls twice; max threads %d; RSS %ld kB after the first round, %ld kB after the second\n",
              kClients, maxThreads, rss[0], rss[1]);
  // 64 tool workers, the I/O threads, the running calls' watch and the service's own few.
  EXPECT_LE(maxThreads, 64 + 8);
  EXPECT_LE(rss[1] - rss[0], 2048) << "RSS grew from " << rss[0] << " kB to " << rss[1] << " kB";

  EXPECT_TRUE(test::stopsCleanly(luma, 10s));
}

}  // namespace
}  // namespace luma::stress
