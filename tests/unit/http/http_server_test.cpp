// The HTTP transport over real loopback sockets: framing, keep-alive, limits, time-outs, peers,
// and the MCP server's start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config_load.h"
#include "http/http_server.h"
#include "support/child.h"
#include "support/test_support.h"
#include "support/mcp_test_util.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

// Answers "<method> <path> <peer> <declared length> <body>" as text; special paths:
// /204 answers 204, /drop never answers, /slow answers after 300 ms from another thread, /hold
// answers when the test calls release().
class Transport : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so tests do not collide; port() reports it. serve()
  // blocks, so it gets its own thread. A failed ASSERT returns from this method only and leaves
  // server_ empty, which TearDown allows for.
  void start(HTTPServerOptions options = {}) {
    Result<std::unique_ptr<HTTPServer>> s = HTTPServer::listen(
        0, [this](const ServerRequest& req, ReplyFunction reply) { handle(req, std::move(reply)); }, options);
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
    thread_ = std::thread([this] { result_ = server_->serve(); });
  }
  // The order matters: helper threads still use their reply functions, so they are joined while
  // the server is running. Held replies are then answered, and only after that is the server
  // stopped. result_ is written by the serving thread and may be read only after its join.
  void TearDown() override {
    {
      std::lock_guard lock(helpersMutex_);
      for (auto& t : helpers_) t.join();
    }
    release();
    if (server_) {
      server_->stop();
      thread_.join();
      // serve() reports an error even after an orderly stop, and the kind Closed tells that apart
      // from a failure.
      EXPECT_EQ(result_.error().message(), "http: Server closed");
      EXPECT_EQ(result_.error().kind(), ErrorKind::Closed);
    }
  }
  // The reply function may be called here, kept for later, moved to another thread or dropped
  // uncalled. Each special path exercises one of these ways.
  void handle(const ServerRequest& req, ReplyFunction reply) {
    ServerReply res;
    // Returning destroys the reply function without a call, which the server must notice and
    // answer by closing the connection.
    if (req.path == "/drop") return;
    if (req.path == "/hold") {
      std::lock_guard lock(helpersMutex_);
      held_.push_back(std::move(reply));
      // Pushed together with the reply, so an index means the order of arrival. release() empties
      // held_ but not gone_, so these indexes stay valid after a release.
      gone_.push_back(req.clientGone);
      return;
    }
    if (req.path == "/204") {
      res.status = 204;
    } else if (req.path == "/fields") {
      // Echoes the fields in the order the server presents them, so a test can compare the whole
      // list at once.
      for (const auto& h : req.headers.fields()) res.body += h.name + "=" + h.value + ";";
    } else if (req.bodyTooLarge) {
      res.status = 413;
      res.body = "too large";
    } else {
      res.headers.set("Content-Type", "text/plain");
      // A chunked request declares no length and shows -1 here. With an empty body the text ends
      // in a blank.
      res.body =
          req.method + " " + req.path + " " + req.peer + " " + std::to_string(req.contentLength) + " " + req.body;
    }
    // Checked after the response is built, so /slow answers with the same text as an ordinary
    // path.
    if (req.path == "/slow") {
      std::lock_guard lock(helpersMutex_);
      // The thread owns the response and the reply, because handle() has returned by the time it
      // runs. It touches no fixture member, so TearDown can join it while holding helpersMutex_.
      helpers_.emplace_back([res = std::move(res), reply = std::move(reply)] {
        std::this_thread::sleep_for(300ms);
        reply(res);
      });
      return;
    }
    reply(std::move(res));
  }
  int port() const { return server_->port(); }
  // Tests poll this to learn that a request has reached the handler, which runs on another thread;
  // hence the lock.
  size_t heldCount() {
    std::lock_guard lock(helpersMutex_);
    return held_.size();
  }
  // The index counts /hold requests in order of arrival, from 0. One that has not arrived yet
  // makes at() throw.
  bool clientGone(size_t i) {
    std::lock_guard lock(helpersMutex_);
    return gone_.at(i) && gone_[i]->load();
  }
  // The replies are swapped out under the lock but called outside it, since a reply may let the
  // server go on to a request whose handler needs the same mutex. The swap also leaves held_
  // empty, so the second call from TearDown answers nothing twice.
  void release() {
    std::vector<ReplyFunction> held;
    {
      std::lock_guard lock(helpersMutex_);
      held.swap(held_);
    }
    for (auto& reply : held) {
      ServerReply res;
      res.body = "released";
      reply(std::move(res));
    }
  }

  std::unique_ptr<HTTPServer> server_;
  std::thread thread_;
  Status result_;
  // Guards helpers_, held_ and gone_, which the handler fills while the test thread reads or
  // empties them.
  std::mutex helpersMutex_;
  std::vector<std::thread> helpers_;
  std::vector<ReplyFunction> held_;
  // Shared with the server, so a flag can still be read after its connection has gone.
  std::vector<std::shared_ptr<const std::atomic<bool>>> gone_;
};

// The extra text must be whole header lines, each ending in CRLF; the blank line that ends the
// head is added here.
std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

TEST_F(Transport, KeepAliveHeadAnd204) {
  start();
  test::RawConnection c(port());
  ASSERT_TRUE(c.connected());
  c.send(get("/a"));
  auto first = c.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // The peer the handler sees is the client's own local address. The 0 is the declared length, and
  // the blank after it precedes an empty body.
  EXPECT_EQ(first->body, "GET /a " + c.localAddress() + " 0 ");
  EXPECT_TRUE(first->header("Date"));
  // Staying open is the default in HTTP/1.1, so it is not announced.
  EXPECT_FALSE(first->header("Connection"));

  // HEAD: the length of the body it would have had, but no body; the connection stays usable.
  c.send("HEAD /abc HTTP/1.1\r\nHost: x\r\n\r\n");
  // The flag tells the reader that no body follows, although the Content-Length is not zero.
  auto head = c.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(("HEAD /abc " + c.localAddress() + " 0 ").size()));
  EXPECT_EQ(head->header("Content-Type"), "text/plain");

  // This request also shows that the HEAD reply sent no stray body bytes, which would have been
  // read as the start of this answer.
  c.send(get("/204"));
  auto noContent = c.read();
  ASSERT_TRUE(noContent);
  EXPECT_EQ(noContent->status, 204);
  EXPECT_FALSE(noContent->header("Content-Length"));
  EXPECT_FALSE(noContent->header("Content-Type"));

  // Pipelined requests are answered in order.
  c.send(test::rawPost("/p1", "x") + get("/p2"));
  // Both requests went out in one send, so the server has to keep the bytes after the first body
  // and parse them as the next request.
  auto p1 = c.read();
  auto p2 = c.read();
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(p1->body, "POST /p1 " + c.localAddress() + " 1 x");
  EXPECT_TRUE(p2->body.starts_with("GET /p2 "));
}

TEST_F(Transport, ConnectionCloseAndHTTP10) {
  start();
  struct Case {
    const char* request;
    const char* connectionHeader;  // expected Connection header of the reply, "" for none
    bool closes;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "close", true},
      {"GET / HTTP/1.0\r\n\r\n", "", true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
  };
  for (const auto& tc : cases) {
    test::RawConnection c(port());
    c.send(tc.request);
    auto r = c.read();
    ASSERT_TRUE(r) << tc.request;
    EXPECT_EQ(r->header("Connection").value_or(""), tc.connectionHeader) << tc.request;
    // A close is awaited for up to 2 s, but an open connection can only be shown by waiting the
    // time out, so that wait is kept at 200 ms.
    EXPECT_EQ(c.closedByServer(tc.closes ? 2s : 200ms), tc.closes) << tc.request;
  }
}

TEST_F(Transport, BodiesAndLimits) {
  HTTPServerOptions options;
  // The limit is inclusive: 16 bytes pass and 17 do not.
  options.bodyLimit = 16;
  start(options);
  {
    test::RawConnection c(port());
    c.send(test::rawPost("/x", std::string(16, 'a')));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  {
    test::RawConnection c(port());
    c.send(test::rawPost("/x", std::string(17, 'a')));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    // The connection cannot be reused, because the rest of an unread body would be taken for the
    // next request.
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedByServer());
  }
  {
    test::RawConnection c(port());
    // Chunks of 4 and 3 bytes are joined into one body of 7, and the handler sees -1 as the
    // declared length.
    c.send("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST /c " + c.localAddress() + " -1 abcdefg");
  }
  {
    test::RawConnection c(port());
    // Chunk sizes are hexadecimal, so "10" is 16 bytes and fills the limit exactly. The 2 bytes
    // after it exceed it, which shows that the limit applies to the sum and not to each chunk.
    c.send(
        "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
        "chunked\r\n\r\n10\r\n0123456789abcdef\r\n2\r\nxy\r\n0\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  {
    // Expect: 100-continue is answered before the body is sent.
    test::RawConnection c(port());
    c.send("POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    // The interim reply has to be read first; the final one follows on the same connection once
    // the body is sent.
    auto interim = c.read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    c.send("abc");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body.ends_with(" 3 abc"));
  }
}

TEST_F(Transport, MalformedRequestsGet400AndClose) {
  start();
  // The cases are no request line, a missing Host, an invalid percent escape, "*" with a method
  // other than OPTIONS, and two lengths that disagree. Each gets a fresh connection, since the
  // server closes it after the 400.
  for (const char* raw : {"GARBAGE\r\n\r\n", "GET /x HTTP/1.1\r\n\r\n" /* no Host */,
                          "GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n", "GET * HTTP/1.1\r\nHost: x\r\n\r\n",
                          "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"}) {
    test::RawConnection c(port());
    c.send(raw);
    auto r = c.read();
    ASSERT_TRUE(r) << raw;
    EXPECT_EQ(r->status, 400) << raw;
    EXPECT_TRUE(c.closedByServer()) << raw;
  }
}

// Framing that proxies and this parser could read differently is refused before the handler, and
// the connection closes so that nothing after the header is read as another request.
TEST_F(Transport, AmbiguousFramingIsRefusedAndCloses) {
  start();
  // A complete request placed right after the refused head. If the server read on, it would be
  // answered too and the connection would stay open.
  const std::string smuggled = "GET /second HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    // These lines are added to a head that already holds "Host: x", so each Host line here is a
    // second one. It is refused even when its value is the same or its name is in capitals.
    std::string fields;
    int status;
  } cases[] = {
      {"Transfer-Encoding: xchunked\r\n", 501},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: chunked, chunked\r\n", 501},
      {"Transfer-Encoding: identity\r\n", 501},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},  // the parser refuses it first
      {"Host: y\r\n", 400},
      {"HOST: x\r\n", 400},
      // A length past the body limit stops the read at the head: its rules come before the 413.
      {"Host: y\r\nContent-Length: 99999999\r\n", 400},
      {"Content-Length: 99999999\r\nHost: y\r\n", 400},
      {"Content-Length: 99999999\r\n", 413},
  };
  for (const auto& c : cases) {
    test::RawConnection conn(port());
    conn.send("POST /c HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n" + smuggled);
    auto r = conn.read();
    ASSERT_TRUE(r) << c.fields;
    EXPECT_EQ(r->status, c.status) << c.fields;
    EXPECT_EQ(r->header("Connection"), "close") << c.fields;
    EXPECT_TRUE(conn.closedByServer()) << c.fields;
  }
  // The counterpart: a single chunked coding is accepted, with its name compared without regard to
  // case.
  test::RawConnection ok(port());
  ok.send("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\na\r\n0\r\n\r\n");
  auto r = ok.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Fields of a chunked trailer are not part of the request the handler sees.
TEST_F(Transport, TrailerFieldsAreNotHeaders) {
  start();
  test::RawConnection c(port());
  // The zero-size chunk ends the body, and the two fields after it form the trailer.
  c.send(
      "POST /fields HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nA: 1\r\n\r\n"
      "1\r\nz\r\n0\r\nX-API-Key: s3cret\r\nB: 2\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  // The list is compared in full, so a trailer field added anywhere would show. Host is not among
  // the fields the handler gets.
  EXPECT_EQ(r->body, "Transfer-Encoding=chunked;A=1;");
}

// With "Expect: 100-continue", a request that withholdBody refuses is answered at once, without
// "100 Continue" and without its body, and the connection closes; the others get "100 Continue".
TEST_F(Transport, ExpectContinueOnlyForRequestsThatWillBeServed) {
  HTTPServerOptions options;
  // Decided from the head alone, before any body byte is asked for.
  options.withholdBody = [](const ServerRequest& req) { return req.path == "/refused"; };
  start(options);
  {
    test::RawConnection c(port());
    c.send("POST /refused HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    // The handler still runs and chooses the status, here the usual 200. The option only keeps the
    // body from being requested.
    EXPECT_EQ(r->status, 200);
    // The declared length is still 3, but the body after it is empty.
    EXPECT_TRUE(r->body.ends_with(" 3 ")) << r->body;  // no body
    EXPECT_EQ(r->header("Connection"), "close");
    // The client may or may not send the 3 bytes after such an answer, so what follows could not
    // be told apart from a new request.
    EXPECT_TRUE(c.closedByServer());
  }
  {
    test::RawConnection c(port());
    c.send("POST /served HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    auto interim = c.read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    c.send("abc");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->body.ends_with(" 3 abc")) << r->body;
  }
}

TEST_F(Transport, TimeOutsCloseStalledConnectionsButNotSlowHandlers) {
  HTTPServerOptions options;
  // Both times are short to keep the test quick, yet far enough below the 2 s waits that a slow
  // machine does not fail it.
  options.requestTimeout = 200ms;
  options.idleTimeout = 300ms;
  start(options);
  {
    test::RawConnection c(port());  // says nothing
    EXPECT_TRUE(c.closedByServer(2s));
  }
  {
    test::RawConnection c(port());
    c.send("GET /partial HTTP/1.1\r\nHost:");  // never finishes
    EXPECT_TRUE(c.closedByServer(2s));
  }
  {
    test::RawConnection c(port());
    c.send(get("/a"));
    ASSERT_TRUE(c.read());
    // Half of the idle time has passed, so the connection must still be open; the next wait covers
    // the rest.
    EXPECT_FALSE(c.closedByServer(150ms));  // idle, within the idle time
    EXPECT_TRUE(c.closedByServer(2s));
  }
  {
    test::RawConnection c(port());
    // The 200 ms request time runs out while the handler sleeps for 300 ms. Time spent waiting for
    // a reply must not count against the client.
    c.send(get("/slow"));  // the handler takes longer than both time-outs
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

// At the cap a new connection closes the connection that has waited longest for a request to
// begin; when every connection is busy, the new one is answered 503 with Connection: close.
TEST_F(Transport, ConnectionCapClosesTheLongestIdleElseAnswers503) {
  HTTPServerOptions options;
  options.maxConnections = 2;
  start(options);
  EXPECT_EQ(server_->connectionCap(), 2u);
  test::RawConnection a(port()), b(port());
  a.send(get("/a"));
  // Each reply is read before the next request is sent, which fixes the order in which the
  // connections become idle: a, then b.
  ASSERT_TRUE(a.read());
  b.send(get("/b"));
  ASSERT_TRUE(b.read());
  // Connecting is enough to make room; c has not sent anything when a is closed.
  test::RawConnection c(port());  // a has idled longest
  EXPECT_TRUE(a.closedByServer());
  c.send(get("/c"));
  auto served = c.read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);

  b.send(get("/hold"));
  c.send(get("/hold"));
  // Both requests must have reached the handler before d connects. Otherwise one connection could
  // still count as idle and be closed in place of the refusal.
  ASSERT_TRUE(test::eventually([&] { return heldCount() == 2; }, 2s));
  test::RawConnection d(port());
  // Nothing was sent on d, so the 503 answers the connection itself and not a request.
  auto refused = d.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->header("Connection"), "close");
  EXPECT_TRUE(d.closedByServer());

  release();  // the busy connections were left alone
  for (auto* conn : {&b, &c}) {
    auto r = conn->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "released");
  }
}

// A request's head is due within the head time, whatever the request time: a connection that
// sends a byte and stalls is closed soon; a slow body still has the request time.
TEST_F(Transport, HeadDeadlineIsShorterThanTheRequestTime) {
  HTTPServerOptions options;
  // The other two times are 30 s, far beyond the 2 s waits below, so a close seen here can only
  // come from the head time.
  options.headTimeout = 200ms;
  options.requestTimeout = 30s;
  options.idleTimeout = 30s;
  start(options);
  test::RawConnection fresh(port());
  fresh.send("G");
  test::RawConnection kept(port());
  kept.send(get("/a"));
  ASSERT_TRUE(kept.read());
  // The head time applies again to each later request on a kept connection, not just to the first.
  kept.send("GET /b HTTP/1.1\r\nHo");  // the next request's head stalls
  test::RawConnection body(port());
  // The head is complete and 2 of the 4 body bytes are sent, so only the request time still
  // applies.
  body.send("POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
  EXPECT_TRUE(fresh.closedByServer(2s));
  EXPECT_TRUE(kept.closedByServer(2s));
  // Waits longer than the head time, to show that it stopped counting once the head was complete.
  EXPECT_FALSE(body.closedByServer(300ms));
  body.send("cd");
  auto r = body.read();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body.ends_with(" 4 abcd")) << r->body;
}

// At the cap the connection closed to make room is one that has not completed a request head,
// then an unauthenticated one, and an authenticated one last, each time the longest waiting.
TEST_F(Transport, CapClosesStalledHeadsFirstAndAuthenticatedConnectionsLast) {
  HTTPServerOptions options;
  options.maxConnections = 3;
  // Only the head's fields are looked at. A connection whose request passes is kept longest when
  // room has to be made.
  options.authenticated = [](const ServerRequest& req) { return req.headers.get("X-Key") == "good"; };
  start(options);
  test::RawConnection keyed(port());  // waits longest
  keyed.send(get("/a", "X-Key: good\r\n"));
  ASSERT_TRUE(keyed.read());
  test::RawConnection plain(port());
  plain.send(get("/b"));
  ASSERT_TRUE(plain.read());
  test::RawConnection stalled(port());
  stalled.send("G");
  // The stalled connection gets no reply to wait for, so the count shows when the server has
  // accepted it.
  ASSERT_TRUE(test::eventually([&] { return server_->connectionCount() == 3; }, 2s));

  test::RawConnection first(port());
  // The stalled connection is closed although it has waited the shortest time: rank comes before
  // age.
  EXPECT_TRUE(stalled.closedByServer());
  // Completing a request lifts this connection to the same rank as plain, behind it in waiting
  // time.
  first.send(get("/c"));
  ASSERT_TRUE(first.read());
  test::RawConnection second(port());
  EXPECT_TRUE(plain.closedByServer());
  second.send(get("/d"));
  ASSERT_TRUE(second.read());
  test::RawConnection third(port());
  // Both first and second are unauthenticated, and first has waited longer. The authenticated
  // connection has waited longest of all and still stays.
  EXPECT_TRUE(first.closedByServer());
  EXPECT_FALSE(keyed.closedByServer(100ms));
  // Shows that the connection still works, not merely that no close was seen.
  auto r = keyed.exchange(get("/e"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// One address holds at most its own cap: a new connection from it closes that address's own
// stalled connection, or is refused while all of its connections are busy, below the server's cap.
TEST_F(Transport, PerPeerCapMakesRoomAmongThatPeersConnections) {
  HTTPServerOptions options;
  options.maxConnections = 10;
  options.maxConnectionsPerPeer = 2;
  start(options);
  test::RawConnection a(port()), b(port());
  a.send("G");
  b.send("G");
  // Both connections must be counted before c arrives, or c could still fit under the cap of 2.
  ASSERT_TRUE(test::eventually([&] { return server_->connectionCount() == 2; }, 2s));
  test::RawConnection c(port());
  EXPECT_TRUE(a.closedByServer());
  c.send(get("/hold"));
  ASSERT_TRUE(test::eventually([&] { return heldCount() == 1; }, 2s));
  // Completes the "G" sent earlier into a GET, which turns b from a stalled connection into a busy
  // one.
  b.send("ET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(test::eventually([&] { return heldCount() == 2; }, 2s));
  // Only 2 of the server's 10 places are taken, so this refusal comes from the cap of the address
  // alone.
  test::RawConnection d(port());
  auto refused = d.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  release();
  for (auto* conn : {&b, &c}) EXPECT_TRUE(conn->read());
}

TEST(ConnectionCap, BoundedByTheOpenFileLimit) {
  struct Case {
    size_t wanted, fileLimit, cap;
  } cases[] = {{4096, 1024, 1024 - kReservedDescriptors}, {4096, 65536, 4096}, {4096, 0, 4096}, {8, 100, 1},
               {0, 1024, 1024 - kReservedDescriptors},    {0, 0, SIZE_MAX}};
  // The cap is the smaller of the wanted number and the file limit less the reserved descriptors.
  // Zero means no bound on either side, and two zeros give SIZE_MAX. A limit of 100 leaves nothing
  // after the reserve; the unsigned subtraction would wrap, so the result is held at 1.
  for (const auto& tc : cases) {
    EXPECT_EQ(effectiveConnectionCap(tc.wanted, tc.fileLimit), tc.cap) << tc.wanted << " " << tc.fileLimit;
  }
}

// A client that closes its connection while its reply is pending is seen at once; one that stays
// is not marked.
TEST_F(Transport, ClientThatLeavesIsSeenWhileItsReplyWaits) {
  start();
  // Held by pointer so that the test can close this connection in the middle by destroying it.
  auto leaving = std::make_unique<test::RawConnection>(port());
  test::RawConnection staying(port());
  leaving->send(get("/hold"));
  // Waiting here before the second request is sent makes the leaving client index 0 and the
  // staying one index 1.
  ASSERT_TRUE(test::eventually([&] { return heldCount() == 1; }, 2s));
  staying.send(get("/hold"));
  ASSERT_TRUE(test::eventually([&] { return heldCount() == 2; }, 2s));
  leaving.reset();
  EXPECT_TRUE(test::eventually([&] { return clientGone(0); }, 2s));
  EXPECT_FALSE(clientGone(1));
  // Also calls the reply of the client that left, which the server has to tolerate while it
  // answers the other.
  release();
  auto r = staying.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "released");
}

TEST_F(Transport, DroppedReplyClosesTheConnection) {
  start();
  test::RawConnection c(port());
  c.send(get("/drop"));
  // Without a close the client would wait for ever, since no reply can come any more.
  EXPECT_TRUE(c.closedByServer());
}

TEST_F(Transport, PeerAddressForms) {
  start();
  struct Case {
    const char* host;
  } cases[] = {{"127.0.0.1"}, {"::1"}};
  for (const auto& tc : cases) {
    test::RawConnection c(port(), tc.host);
    if (!c.connected()) {
      // IPv4 loopback has to work, so a failed connection is accepted for ::1 only.
      ASSERT_STRNE(tc.host, "127.0.0.1");
      continue;  // no IPv6 on this host
    }
    c.send(get("/p"));
    auto r = c.read();
    ASSERT_TRUE(r);
    std::string peer = c.localAddress();
    EXPECT_EQ(r->body, "GET /p " + peer + " 0 ");
    // IPv6 peers are written in brackets and IPv4 peers are not. An IPv4 client must therefore not
    // appear in its IPv6-mapped form.
    EXPECT_EQ(peer.front() == '[', std::string(tc.host) == "::1") << peer;
  }
}

TEST(HTTPListen, Errors) {
  // The range is checked on the wide type. Cut to 16 bits, 65536 would become 0 and quietly pick
  // any free port, and 70000 would become 4464.
  for (int64_t bad : {-1, 65536, 70000}) {
    auto r = HTTPServer::listen(bad, [](const ServerRequest&, ReplyFunction) {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "listen tcp: address " + std::to_string(bad) + ": invalid port");
  }
  auto first = HTTPServer::listen(0, [](const ServerRequest&, ReplyFunction) {});
  ASSERT_TRUE(first.ok());
  int port = (*first)->port();
  // The first server still exists and holds the port, though it never serves; listening alone is
  // enough for the conflict.
  auto second = HTTPServer::listen(port, [](const ServerRequest&, ReplyFunction) {});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "listen tcp :" + std::to_string(port) + ": bind: address already in use");
}

TEST(MCPStart, PortInUseReturnsAtOnceAfterTheStartLines) {
  // Holds the port for the whole test, so each start() below fails at the bind and returns instead
  // of serving.
  auto holder = HTTPServer::listen(0, [](const ServerRequest&, ReplyFunction) {});
  ASSERT_TRUE(holder.ok());
  int port = (*holder)->port();
  struct Case {
    bool debug;
    // An empty key turns authentication off, which the last debug line reports.
    const char* key;
    std::vector<std::string> lines;
  } cases[] = {
      {false, "k", {"Starting MCP server on :" + std::to_string(port)}},
      {true,
       "k",
       {"Starting MCP server on :" + std::to_string(port), "[MCP DEBUG] Debug logging enabled",
        "[MCP DEBUG] Registered routes: /mcp/tools, /mcp/health (with and without trailing slash)",
        "[MCP DEBUG] Authentication: true"}},
      {true,
       "",
       {"Starting MCP server on :" + std::to_string(port), "[MCP DEBUG] Debug logging enabled",
        "[MCP DEBUG] Registered routes: /mcp/tools, /mcp/health (with and without trailing slash)",
        "[MCP DEBUG] Authentication: false"}},
  };
  for (const auto& tc : cases) {
    test::TestServer s(test::ServerOptions().key(tc.key).debugOn(tc.debug).onPort(port));
    // Created just before start(), so the lines compared are those of the start itself.
    test::LogCapture log;
    Status st = s.server().start();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "listen tcp :" + std::to_string(port) + ": bind: address already in use");
    // The lines are there although the bind failed, so they are logged whatever its outcome.
    EXPECT_EQ(log.lines(), tc.lines);
  }
}

TEST(MCPStart, BoundsComeFromTheConfiguration) {
  Config config = defaultConfig();  // the table's defaults, MCP on or off
  DeployJobManager jobs;
  MCPServer defaults = MCPServer::fromConfig(config, jobs);
  EXPECT_EQ(defaults.limits.http.maxConnections, 4096u);
  EXPECT_EQ(defaults.limits.http.idleTimeout, 60s);
  EXPECT_EQ(defaults.limits.maxQueuedCalls, 256u);
  EXPECT_EQ(defaults.limits.maxRunningCalls, 64u);
  // Values different from the defaults show that each setting reaches its own limit and is not
  // swapped with another. The idle time is given in whole seconds.
  config.MCP.MaxConnections = 10;
  config.MCP.IdleTimeoutSeconds = 5;
  config.MCP.MaxQueuedCalls = 3;
  MCPServer set = MCPServer::fromConfig(config, jobs);
  EXPECT_EQ(set.limits.http.maxConnections, 10u);
  EXPECT_EQ(set.limits.http.idleTimeout, 5s);
  EXPECT_EQ(set.limits.maxQueuedCalls, 3u);
}

TEST(MCPSocket, HealthHeadAndNotificationOverTheWire) {
  test::RunningServer server;
  // All four requests use this one connection, so the 405 and the 204 must leave it open.
  test::RawConnection c(server.port());
  c.send(get("/mcp/health"));
  auto health = c.read();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->header("Content-Type"), "application/json");
  EXPECT_TRUE(health->body.starts_with("{\"channel\":")) << health->body;

  c.send("HEAD /mcp/health HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 405);
  EXPECT_EQ(head->header("Content-Type"), "application/json");
  const std::string notAllowed =
      "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"Method not allowed\"}}\n";
  // The length is that of the JSON error including its final newline, although HEAD gets no body.
  EXPECT_EQ(head->header("Content-Length"), std::to_string(notAllowed.size()));

  // A message without an id is a notification, which gets no JSON-RPC answer; hence the 204.
  c.send(test::rawPost("/mcp/tools", R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  auto note = c.read();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->status, 204);
  EXPECT_FALSE(note->header("Content-Type"));

  // 2^20 + 1 is 1048577 bytes, one over the limit. The body is only blanks, so a JSON error in
  // place of the 413 would mean that it had been parsed.
  c.send(test::rawPost("/mcp/tools", std::string((1 << 20) + 1, ' ')));
  auto tooLarge = c.read();
  ASSERT_TRUE(tooLarge);
  EXPECT_EQ(tooLarge->status, 413);
  EXPECT_EQ(tooLarge->body,
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"Request body too large\"}}\n");
}

// The key is checked before "100 Continue": without it the client gets its 401 at once; a key in
// a chunked trailer is no key.
TEST(MCPSocket, KeyIsCheckedBeforeTheBodyAndNeverReadFromATrailer) {
  test::RunningServer server(test::ServerOptions().key("s3cret"));
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  // Left without the blank line that ends a head, so each case can add its own key field and close
  // it.
  const std::string expect =
      "POST /mcp/tools HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(list.size()) + "\r\nExpect: 100-continue\r\n";
  {
    test::RawConnection c(server.port());
    c.send(expect + "X-API-Key: wrong\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    // The first thing read is the 401 and not a 100, so the key was checked on the head alone.
    EXPECT_EQ(r->status, 401);
    EXPECT_TRUE(c.closedByServer());
  }
  {
    test::RawConnection c(server.port());
    c.send(expect + "X-API-Key: s3cret\r\n\r\n");
    auto interim = c.read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    c.send(list);
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  {
    test::RawConnection c(server.port());
    // The head carries no key at all; both accepted forms of it stand only in the trailer. The
    // chunk size is written in hexadecimal, as the format requires: the 46 bytes of the list call
    // become 2e.
    c.send(
        "POST /mcp/tools HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n" +
        fmt::format("{:x}\r\n{}\r\n0\r\nX-API-Key: s3cret\r\nAuthorization: Bearer s3cret\r\n\r\n", list.size(), list));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
  }
}

}  // namespace
}  // namespace luma

namespace luma {
namespace {

TEST(HTTPServerBind, ListensOnTheOneAddressOnly) {
  HTTPServerOptions options;
  // One handler serves for all three listen calls; only the first server gets to run it.
  auto handler = [](const ServerRequest&, ReplyFunction reply) {
    ServerReply res;
    res.status = 204;
    reply(std::move(res));
  };
  Result<std::unique_ptr<HTTPServer>> s = HTTPServer::listen(ListenAddress{"127.0.0.1", 0}, handler, options);
  ASSERT_TRUE(s) << s.error().message();
  // The thread uses s by reference, so it has to be joined before s goes out of scope. The closing
  // error of serve() is of no interest here and is discarded.
  std::thread serving([&] { (void)(*s)->serve(); });
  int port = (*s)->port();
  {
    test::RawConnection on(port, "127.0.0.1");
    ASSERT_TRUE(on.connected());
    on.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto res = on.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
    EXPECT_FALSE(test::RawConnection(port, "127.0.0.2").connected());  // loopback, but another address
    EXPECT_FALSE(test::RawConnection(port, "::1").connected());
  }
  // The same address and port again: the error names both.
  Result<std::unique_ptr<HTTPServer>> again = HTTPServer::listen(ListenAddress{"127.0.0.1", port}, handler, options);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", port));
  // Names are not resolved, not even localhost; the host has to be written as an IP address.
  Result<std::unique_ptr<HTTPServer>> named = HTTPServer::listen(ListenAddress{"localhost", 0}, handler, options);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message(), "listen tcp: address localhost: host is not an IP address");
  (*s)->stop();
  // stop() makes serve() return, and without it this join would never end.
  serving.join();
}

}  // namespace
}  // namespace luma
