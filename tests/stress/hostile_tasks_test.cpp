// Clients that hold on to large replies without reading them: twenty tasks/result requests of a
// 15 MB task outcome that are never read, and a streamed call whose 512 KB progress token would be
// repeated in every event, read at 1 KB/s for a minute. The service's memory stays bounded and
// health answers within a second throughout.
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/luma_process.h"

namespace luma::stress {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kTaskHeaders = "MCP-Protocol-Version: 2025-11-25\r\n";

// The value of the first string member `name` in a JSON text, or "".
std::string memberOf(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  size_t at = json.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return json.substr(at, json.find('"', at) - at);
}

// A connection whose receive buffer stays small, so that what the server sends piles up at its
// end rather than ours.
std::unique_ptr<Client> smallWindowClient(int port) {
  auto c = std::make_unique<Client>(port);
  int size = 4096;
  ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return c;
}

TEST(StressTasks, UnreadTaskResultsAndASlowReaderLeaveMemoryAndHealthAlone) {
  LumaOptions o;
  o.fakePrograms = true;
  Luma luma(o);
  luma.addProgram("journalctl",
                  "yes 'Dec 15 10:00:00 web-1 app[1234]: GET /api/orders 200 12ms - a busy service' | "
                  "head -c 15000000\n");
  ASSERT_TRUE(luma.ready()) << luma.log();

  // A task whose outcome is 15 MB, finished before the clients come.
  Client owner(luma.port());
  auto created =
      owner.exchange(postRequest("/mcp/tools",
                                 R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"host_logs",)"
                                 R"("arguments":{"lines":100000},"task":{}}})",
                                 kTaskHeaders),
                     10s);
  ASSERT_TRUE(created);
  const std::string task = memberOf(created->body, "taskId");
  ASSERT_FALSE(task.empty()) << created->body;
  const std::string taskParams = R"({"taskId":")" + task + R"("})";
  ASSERT_TRUE(test::eventually(
      [&] {
        auto got = owner.exchange(
            postRequest("/mcp/tools", R"({"jsonrpc":"2.0","id":2,"method":"tasks/get","params":)" + taskParams + "}",
                        kTaskHeaders));
        return got && memberOf(got->body, "status") == "completed";
      },
      30s));
  const long startKb = luma.counts().rssKb;

  std::vector<std::unique_ptr<Client>> unread;
  for (int i = 0; i < 20; ++i) {
    unread.push_back(smallWindowClient(luma.port()));
    ASSERT_TRUE(unread.back()->send(
        postRequest("/mcp/tools", R"({"jsonrpc":"2.0","id":3,"method":"tasks/result","params":)" + taskParams + "}",
                    kTaskHeaders)));
  }
  std::unique_ptr<Client> slow = smallWindowClient(luma.port());
  const std::string token(512 * 1024, 't');
  ASSERT_TRUE(slow->send(postRequest("/mcp/tools",
                                     R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"host_logs",)"
                                     R"("arguments":{"lines":100000},"_meta":{"progressToken":")" +
                                         token + R"("}}})",
                                     "Accept: application/json, text/event-stream\r\n")));

  std::string slowHead;
  long peakKb = startKb;
  double slowestHealth = 0;
  int healthFailures = 0;
  for (auto until = Clock::now() + 60s; Clock::now() < until;) {
    char buf[1024];
    ssize_t n = ::recv(slow->fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0 && slowHead.size() < 4096) slowHead.append(buf, static_cast<size_t>(n));
    auto asked = Clock::now();
    Client probe(luma.port());
    auto health = probe.exchange(getRequest("/mcp/health"), 5s);
    slowestHealth = std::max(slowestHealth, std::chrono::duration<double>(Clock::now() - asked).count());
    if (!health || health->status != 200) ++healthFailures;
    peakKb = std::max(peakKb, luma.counts().rssKb);
    std::this_thread::sleep_until(asked + 1s);
  }
  std::printf("RSS %ld kB with the outcome held, peak %ld kB; slowest health %.3f s\n", startKb, peakKb, slowestHealth);
  EXPECT_EQ(healthFailures, 0);
  EXPECT_LT(slowestHealth, 1.0);
  // The replies in flight of one caller hold at most 64 MiB of outcomes, written in pieces from
  // the one held copy; the slow call's reply is one more 15 MB result.
  EXPECT_LE(peakKb - startKb, 128 * 1024) << "RSS grew from " << startKb << " kB to " << peakKb << " kB";
  // A token that long gets the single JSON reply, not a stream that repeats it.
  EXPECT_TRUE(slowHead.starts_with("HTTP/1.1 200")) << slowHead.substr(0, 200);
  EXPECT_NE(slowHead.find("Content-Type: application/json"), std::string::npos) << slowHead.substr(0, 400);

  unread.clear();
  slow.reset();
  EXPECT_TRUE(test::stopsCleanly(luma, 10s));
}

}  // namespace
}  // namespace luma::stress
