// Reply bodies written in pieces over real loopback sockets: a source of known size puts on the
// wire exactly the bytes of the same body held whole, one of unknown size goes chunked (or up to
// the close for HTTP/1.0), a pending source is woken from another thread, and a client that
// leaves, stalls or a source that breaks its size ends the stream with the source let go.
#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "http/http_server.h"
#include "http/pushed_body.h"
#include "support/child.h"
#include "support/raw_http.h"
#include "support/test_body_sources.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

// A server whose replies the test makes: `respond` is called with each request on the I/O
// thread.
class StreamedBody : public ::testing::Test {
 protected:
  void start(HTTPServerOptions options = {}) {
    auto s = HTTPServer::listen(
        0,
        [this](const ServerRequest& req, ReplyFunction reply) {
          {
            std::lock_guard lock(mutex_);
            gone_ = req.clientGone;
          }
          respond(req, std::move(reply));
        },
        options);
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  void TearDown() override {
    if (server_) {
      server_->stop();
      thread_.join();
    }
  }
  bool clientGone() {
    std::lock_guard lock(mutex_);
    return gone_ && gone_->load();
  }
  int port() const { return server_->port(); }

  std::function<void(const ServerRequest&, ReplyFunction)> respond;
  std::unique_ptr<HTTPServer> server_;
  std::thread thread_;
  std::mutex mutex_;
  std::shared_ptr<const std::atomic<bool>> gone_;
};

ServerReply streamed(std::shared_ptr<BodySource> source, int status = 200) {
  ServerReply res;
  res.status = status;
  res.headers.set("Content-Type", "application/octet-stream");
  res.headers.set("X-Kind", "same");
  res.source = std::move(source);
  return res;
}

// The head with the Date field's value blanked: two replies a second apart differ only there.
std::string withoutDate(std::string head) {
  size_t at = head.find("\r\nDate: ");
  if (at != std::string::npos) head.erase(at + 8, head.find("\r\n", at + 2) - (at + 8));
  return head;
}

// Reads from `fd` until `text` has arrived (appended to `got`); false on close or time-out.
bool readUntil(int fd, std::string& got, std::string_view text, std::chrono::milliseconds timeout = 2s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[16384];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST_F(StreamedBody, KnownSizeGivesTheBytesOfTheWholeBody) {
  std::string text;
  size_t piece = 0;
  respond = [&](const ServerRequest& req, ReplyFunction reply) {
    if (req.path == "/streamed") return reply(streamed(test::PiecesSource::exact(text, piece)));
    ServerReply whole = streamed(nullptr);
    whole.body = text;
    reply(std::move(whole));
  };
  start();
  struct Case {
    size_t size;
    size_t piece;
    const char* extra;  // header lines of both requests
  } cases[] = {
      {0, 1, ""},
      {1, 1, ""},
      {1000, 7, ""},
      {300 << 10, 65536, ""},  // pieces at the transport's most
      {300 << 10, 100000, "Connection: close\r\n"},
  };
  for (const Case& c : cases) {
    text = test::patternText(c.size);
    piece = c.piece;
    const std::string extra = c.extra;
    auto conn = std::make_unique<test::RawConnection>(port());
    auto whole = conn->exchange("GET /whole HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n");
    if (!extra.empty()) conn = std::make_unique<test::RawConnection>(port());  // closed after the reply
    auto pieces = conn->exchange("GET /streamed HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n");
    ASSERT_TRUE(whole && pieces) << c.size;
    EXPECT_EQ(withoutDate(pieces->head), withoutDate(whole->head)) << c.size;
    EXPECT_EQ(pieces->wire.size(), text.size());
    EXPECT_TRUE(pieces->wire == text) << c.size;
    EXPECT_EQ(conn->closedByServer(100ms), !extra.empty()) << c.size;
  }
}

TEST_F(StreamedBody, UnknownSizeIsChunkedAndKeepsTheConnection) {
  respond = [&](const ServerRequest&, ReplyFunction reply) {
    auto body = std::make_shared<PushedBody>();
    body->push("a");
    body->push("");
    body->pushSource(test::PiecesSource::exact("xyz", 2));
    body->pushSource(std::make_shared<test::PiecesSource>("", 1, std::nullopt));  // gives nothing
    body->push("bc");
    body->end();
    EXPECT_FALSE(body->push("late"));
    reply(streamed(body));
  };
  start();
  test::RawConnection conn(port());
  for (int i = 0; i < 2; ++i) {  // kept alive after the last chunk
    auto r = conn.exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(r->header("Content-Length"));
    EXPECT_EQ(r->wire, "1\r\na\r\n2\r\nxy\r\n1\r\nz\r\n2\r\nbc\r\n0\r\n\r\n");
  }
  // HTTP/1.0 knows no chunks: the body as it is, ended by the close.
  test::RawConnection old(port());
  auto r = old.exchange("GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->header("Transfer-Encoding"));
  EXPECT_FALSE(r->header("Content-Length"));
  EXPECT_EQ(r->wire, "axyzbc");
  EXPECT_TRUE(old.closedByServer());
}

TEST_F(StreamedBody, RepliesWithoutBodyNeverPullTheSource) {
  std::shared_ptr<test::PiecesSource> source;
  int status = 200;
  respond = [&](const ServerRequest&, ReplyFunction reply) {
    source = test::PiecesSource::exact("twelve bytes", 4);
    reply(streamed(source, status));
  };
  start();
  struct Case {
    std::string request;
    int status;
    std::optional<std::string> length;
  } cases[] = {
      {"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", 200, "12"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 204, std::nullopt},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 304, std::nullopt},
  };
  test::RawConnection conn(port());
  for (const Case& c : cases) {
    status = c.status;
    ASSERT_TRUE(conn.send(c.request));
    auto r = conn.read(/*headRequest=*/true);
    ASSERT_TRUE(r) << c.status;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Content-Length"), c.length);
    EXPECT_EQ(source->pulls.load(), 0);
    EXPECT_TRUE(source->abandoned.load());
    EXPECT_FALSE(clientGone());
  }
  auto after = conn.exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n");  // the connection is still in step
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 304);
}

TEST_F(StreamedBody, SourceThatBreaksItsSizeClosesTheConnection) {
  std::shared_ptr<test::PiecesSource> source;
  respond = [&](const ServerRequest& req, ReplyFunction reply) {
    // "/short" ends after 5 of 10 announced bytes, "/long" gives 20.
    source = std::make_shared<test::PiecesSource>(req.path == "/short" ? "12345" : "12345678901234567890", 3, 10);
    reply(streamed(source));
  };
  start();
  for (const char* path : {"/short", "/long"}) {
    test::RawConnection conn(port());
    std::string got;
    ASSERT_TRUE(conn.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_FALSE(readUntil(conn.fd(), got, "never"));
    EXPECT_NE(got.find("Content-Length: 10\r\n"), std::string::npos) << path;
    EXPECT_LE(got.size() - got.find("\r\n\r\n") - 4, 9u) << path;  // never the whole length
    EXPECT_TRUE(test::eventually([&] { return server_->connectionCount() == 0; }, 2s)) << path;
  }
}

// The producer runs on its own thread while the transport writes: what it pushes goes out at
// once, before the body ends.
TEST_F(StreamedBody, ConcurrencyPendingBodyIsWokenByAnotherThread) {
  std::promise<std::shared_ptr<PushedBody>> made;
  respond = [&](const ServerRequest&, ReplyFunction reply) {
    auto body = std::make_shared<PushedBody>();
    made.set_value(body);
    reply(streamed(body));  // nothing pushed yet: the transport waits
  };
  start();
  test::RawConnection conn(port());
  ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto future = made.get_future();
  ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
  std::shared_ptr<PushedBody> body = future.get();
  std::string got;
  ASSERT_TRUE(readUntil(conn.fd(), got, "\r\n\r\n"));  // the head goes out before any piece
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos);

  std::thread producer([body] { EXPECT_TRUE(body->push("first")); });
  producer.join();
  ASSERT_TRUE(readUntil(conn.fd(), got, "5\r\nfirst\r\n"));

  constexpr int kPieces = 200;
  std::string expected;
  for (int i = 0; i < kPieces; ++i) expected += "piece " + std::to_string(i) + ";";
  producer = std::thread([body] {
    for (int i = 0; i < kPieces; ++i) {
      EXPECT_TRUE(body->push("piece " + std::to_string(i) + ";"));
      if (i % 50 == 0) std::this_thread::yield();
    }
    body->end();
  });
  ASSERT_TRUE(readUntil(conn.fd(), got, "\r\n0\r\n\r\n"));
  producer.join();
  // The chunks after the first carry the pieces in order, however they were joined.
  std::string rest = got.substr(got.find("5\r\nfirst\r\n") + 10), joined;
  for (size_t at = 0;;) {
    size_t lineEnd = rest.find("\r\n", at);
    size_t size = std::stoul(rest.substr(at, lineEnd - at), nullptr, 16);
    if (size == 0) break;
    joined += rest.substr(lineEnd + 2, size);
    at = lineEnd + 2 + size + 2;
  }
  EXPECT_EQ(joined, expected);
  EXPECT_EQ(body->queuedBytes(), 0u);
}

// A client that leaves (before its reply comes, while the source has nothing, or while pieces
// are written) or stops reading ends the stream: the source is abandoned and let go, the
// request's client is gone, the connection closes.
TEST_F(StreamedBody, ConcurrencyClientThatLeavesOrStallsAbandonsTheSource) {
  enum class Client { LeavesBeforeReply, LeavesWhilePending, LeavesWhileWriting, StopsReading };
  std::weak_ptr<BodySource> watched;
  std::atomic<bool> abandoned{false};
  std::shared_ptr<PushedBody> pending;
  Client mode = Client::LeavesWhilePending;
  ReplyFunction late;
  respond = [&](const ServerRequest&, ReplyFunction reply) {
    std::shared_ptr<BodySource> source;
    if (mode == Client::LeavesBeforeReply) {
      late = std::move(reply);  // answered by the test once the client has gone
      return;
    }
    if (mode == Client::LeavesWhilePending) {
      pending = std::make_shared<PushedBody>();
      pending->push("one piece");
      pending->onAbandon([&] { abandoned = true; });
      source = pending;
    } else {
      // Endless, of a size no client reads whole.
      auto endless = std::make_shared<test::PiecesSource>(test::patternText(1 << 20), 65536, size_t{1} << 40, true);
      source = endless;
    }
    watched = source;
    reply(streamed(source));
  };
  HTTPServerOptions options;
  options.writeTimeout = 300ms;
  start(options);
  for (Client c :
       {Client::LeavesBeforeReply, Client::LeavesWhilePending, Client::LeavesWhileWriting, Client::StopsReading}) {
    mode = c;
    abandoned = false;
    if (c == Client::LeavesBeforeReply) {
      auto conn = std::make_unique<test::RawConnection>(port());
      ASSERT_TRUE(conn->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_TRUE(test::eventually(
          [&] {
            std::lock_guard lock(mutex_);
            return gone_ != nullptr;
          },
          2s));
      conn.reset();
      ASSERT_TRUE(test::eventually([&] { return clientGone(); }, 2s));
      auto body = std::make_shared<PushedBody>();
      body->onAbandon([&] { abandoned = true; });
      std::thread([reply = std::move(late), body]() mutable { reply(streamed(body)); }).join();
      EXPECT_TRUE(test::eventually([&] { return abandoned.load(); }, 2s));
      EXPECT_FALSE(body->push("nobody reads this"));
      EXPECT_TRUE(test::eventually([&] { return server_->connectionCount() == 0; }, 2s));
      std::lock_guard lock(mutex_);
      gone_.reset();
      continue;
    }
    auto conn = std::make_unique<test::RawConnection>(port());
    if (c == Client::StopsReading) {
      int small = 4096;
      setsockopt(conn->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    ASSERT_TRUE(conn->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got;
    ASSERT_TRUE(readUntil(conn->fd(), got, c == Client::LeavesWhilePending ? "one piece\r\n" : "\r\n\r\n"));
    if (c != Client::StopsReading) conn.reset();
    EXPECT_TRUE(test::eventually([&] { return server_->connectionCount() == 0; }, 3s)) << static_cast<int>(c);
    EXPECT_TRUE(clientGone()) << static_cast<int>(c);
    if (c == Client::LeavesWhilePending) {
      EXPECT_TRUE(abandoned.load());
      EXPECT_TRUE(pending->abandoned());
      EXPECT_FALSE(pending->push("after"));
      EXPECT_EQ(pending->queuedBytes(), 0u);
      pending.reset();
    }
    EXPECT_TRUE(watched.expired()) << static_cast<int>(c);  // the transport holds nothing of it
  }
}

}  // namespace
}  // namespace luma
