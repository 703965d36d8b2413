// TLS on the MCP port: the loader's refusals, HTTPS through the transport with a certificate
// authority made for the test, plain HTTP and stalled handshakes on the TLS port, version floors
// and the reload that new connections see and open ones do not.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "http/http_server.h"
#include "http/pushed_body.h"
#include "http/tls.h"
#include "support/child.h"
#include "support/tls_support.h"
#include "support/test_body_sources.h"
#include "support/mcp_test_util.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

// One authority and two server pairs (ECDSA "A1", RSA "B2") for the whole suite: making keys
// is the slow part.
class TLSSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new test::TestPKI();
    first_ = pki_->issue("first", "A1");
    second_ = pki_->issue("second", "B2", /*rsa=*/true);
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static test::TestPKI* pki_;
  static test::TestPKI::Pair first_;
  static test::TestPKI::Pair second_;
};
test::TestPKI* TLSSuite::pki_ = nullptr;
test::TestPKI::Pair TLSSuite::first_;
test::TestPKI::Pair TLSSuite::second_;

TEST_F(TLSSuite, LoaderRefusesWhatCannotServe) {
  test::TempDir dir;
  std::string garbage = dir.write("garbage.pem", "not a certificate\n");
  std::string fifo = dir.path() + "/fifo.pem";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string missing = dir.path() + "/missing.pem";
  struct Case {
    TLSFiles files;
    std::string want;  // a part of the message
  } cases[] = {
      {{first_.cert, "", ""}, "mcp.tls.cert_file is set but mcp.tls.key_file is not"},
      {{"", first_.key, ""}, "mcp.tls.key_file is set but mcp.tls.cert_file is not"},
      {{missing, first_.key, ""}, "mcp.tls.cert_file " + missing + ": open " + missing + ": no such file or directory"},
      {{first_.cert, missing, ""}, "mcp.tls.key_file " + missing + ": open " + missing + ": no such file or directory"},
      {{dir.path(), first_.key, ""}, "mcp.tls.cert_file " + dir.path() + ": read " + dir.path() + ": is a directory"},
      // A FIFO would block a reader forever: refused without waiting.
      {{first_.cert, fifo, ""}, "mcp.tls.key_file " + fifo + ": " + fifo + ": not a regular file"},
      {{garbage, first_.key, ""}, "mcp.tls.cert_file " + garbage + ": no certificate found (not PEM?)"},
      {{first_.cert, garbage, ""}, "mcp.tls.key_file " + garbage + ": no private key found"},
      {{first_.cert, first_.cert, ""}, "mcp.tls.key_file " + first_.cert + ": no private key found"},
      {{first_.cert, second_.key, ""},
       "mcp.tls.key_file " + second_.key + ": does not match the certificate in " + first_.cert + " ("},
      {{first_.cert, first_.key, "1.1"}, "mcp.tls.min_version \"1.1\": must be \"1.2\" or \"1.3\""},
      {{first_.cert, first_.key, "TLSv1.2"}, "mcp.tls.min_version \"TLSv1.2\": must be \"1.2\" or \"1.3\""},
  };
  for (const Case& c : cases) {
    auto loaded = loadTLSContext(c.files);
    ASSERT_FALSE(loaded.ok()) << c.want;
    EXPECT_NE(loaded.error().message().find(c.want), std::string::npos) << loaded.error().message();
  }
  for (const auto& pair : {first_, second_}) {
    for (const char* version : {"", "1.2", "1.3"}) {
      auto loaded = loadTLSContext(TLSFiles{pair.cert, pair.key, version});
      EXPECT_TRUE(loaded.ok() && *loaded) << (loaded.ok() ? "" : loaded.error().message());
    }
  }
  // From the configuration: no files is plain HTTP; a bad version is refused even then.
  Config config;
  auto plain = loadTLSContext(config.MCP.TLS);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, nullptr);
  config.MCP.TLS.MinVersion = "1.0";
  EXPECT_FALSE(loadTLSContext(config.MCP.TLS).ok());
}

// A transport with TLS whose handler answers "<method> <path> <body size>" and counts calls;
// /pattern, /pattern-pieces and /pushed answer a 300 KiB text whole, from a source of known
// size, and pushed in pieces of unknown size.
class TLSTransport : public TLSSuite {
 protected:
  void start(HTTPServerOptions options = {}, const std::string& minVersion = "") {
    // The server reads copies, so that a test can replace them for a reload.
    cert_ = dir_.write("cert.pem", test::readFile(first_.cert));
    key_ = dir_.write("key.pem", test::readFile(first_.key));
    TLSFiles files{cert_, key_, minVersion};
    auto context = loadTLSContext(files);
    ASSERT_TRUE(context.ok()) << context.error().message();
    credentials_ = std::make_shared<TLSCredentials>(files, *context);
    options.tls = credentials_;
    auto s = HTTPServer::listen(
        0,
        [this](const ServerRequest& req, ReplyFunction reply) {
          ++calls_;
          if (req.path == "/hold") {  // never answered; the test watches the client's flag
            std::lock_guard lock(mutex_);
            held_.push_back(std::move(reply));
            gone_ = req.clientGone;
            return;
          }
          ServerReply res;
          res.status = req.bodyTooLarge ? 413 : 200;
          res.body = req.method + " " + req.path + " " + std::to_string(req.body.size());
          const std::string pattern = test::patternText(300 << 10);
          if (req.path == "/pattern") {
            res.body = pattern;
          } else if (req.path == "/pattern-pieces") {
            res.source = test::PiecesSource::exact(pattern, 5000);
          } else if (req.path == "/pushed") {
            auto body = std::make_shared<PushedBody>();
            body->push(pattern.substr(0, 100000));
            body->push(pattern.substr(100000));
            body->end();
            res.source = body;
          }
          reply(std::move(res));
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
    held_.clear();
  }
  bool clientGone() {
    std::lock_guard lock(mutex_);
    return gone_ && gone_->load();
  }
  int port() const { return server_->port(); }
  test::TLSClientOptions client() const { return {.caFile = pki_->caFile()}; }

  test::TempDir dir_;
  std::string cert_, key_;
  std::shared_ptr<TLSCredentials> credentials_;
  std::unique_ptr<HTTPServer> server_;
  std::thread thread_;
  std::atomic<int> calls_{0};
  std::mutex mutex_;
  std::vector<ReplyFunction> held_;
  std::shared_ptr<const std::atomic<bool>> gone_;
};

TEST_F(TLSTransport, ServesHTTPSVerifiedAgainstTheAuthority) {
  start();
  test::TLSClient c(port(), client());
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c.serial(), "A1");
  EXPECT_EQ(c.alpn(), "http/1.1");  // offered "h2" first: only HTTP/1.1 is agreed
  EXPECT_EQ(c.version(), "TLSv1.3");
  for (int i = 0; i < 2; ++i) {  // keep-alive
    auto r = c.exchange(test::httpGet("/mcp/health"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->starts_with("HTTP/1.1 200 OK\r\n")) << *r;
    EXPECT_TRUE(r->ends_with("\r\n\r\nGET /mcp/health 0")) << *r;
  }
  // A second connection resumes with the ticket of the first.
  test::TLSClient again(port(), client(), c);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(again.resumed());
  // A client that does not trust the authority fails its own verification.
  test::TLSClient stranger(port(), {.caFile = first_.cert});
  EXPECT_FALSE(stranger.ok());
  EXPECT_NE(stranger.error().find("certificate verify failed"), std::string::npos) << stranger.error();
}

TEST_F(TLSTransport, StreamedBodiesOverTLS) {
  start();
  test::TLSClient c(port(), client());
  ASSERT_TRUE(c.ok()) << c.error();
  auto whole = c.exchange(test::httpGet("/pattern"));
  auto pieces = c.exchange(test::httpGet("/pattern-pieces"));
  auto pushed = c.exchange(test::httpGet("/pushed"));
  auto after = c.exchange(test::httpGet("/after"));  // kept alive throughout
  ASSERT_TRUE(whole && pieces && pushed && after);
  auto dateless = [](std::string text) {
    size_t at = text.find("\r\nDate: ");
    return text.erase(at, text.find("\r\n", at + 2) - at);
  };
  EXPECT_TRUE(dateless(*pieces) == dateless(*whole));
  const std::string pattern = test::patternText(300 << 10);
  std::string chunked;
  for (size_t at = 0; at < pattern.size(); at += 65536) {  // the transport's pieces at their most
    const size_t n = std::min<size_t>(65536, pattern.size() - at);
    chunked += fmt::format("{:x}\r\n", n) + pattern.substr(at, n) + "\r\n";
  }
  EXPECT_TRUE(pushed->ends_with("\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n"));
  EXPECT_TRUE(after->ends_with("GET /after 0")) << *after;
}

TEST_F(TLSTransport, LimitsHoldOverTLS) {
  HTTPServerOptions options;
  options.bodyLimit = 16;
  options.headerLimit = 1024;
  start(options);
  {
    test::TLSClient c(port(), client());
    ASSERT_TRUE(c.ok()) << c.error();
    auto r = c.exchange("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'a'));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->starts_with("HTTP/1.1 413 ")) << *r;
    EXPECT_FALSE(c.exchange(test::httpGet("/again")));  // closed after the reply
  }
  {
    test::TLSClient c(port(), client());
    ASSERT_TRUE(c.ok()) << c.error();
    auto r = c.exchange("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'b') + "\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->starts_with("HTTP/1.1 431 ")) << *r;
  }
}

TEST_F(TLSTransport, PlainHTTPAndStalledHandshakesAreClosed) {
  HTTPServerOptions options;
  options.requestTimeout = 300ms;
  start(options);
  {
    // Plain HTTP: a 400 in clear at once, then the close; the handler never runs.
    test::RawConnection c(port());
    c.send("GET /mcp/health HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.read(false, 200ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "400 Bad Request: this port speaks HTTPS only\n");
    EXPECT_TRUE(c.closedByServer(2s));
  }
  auto closedWithin = [](test::RawConnection& c, std::chrono::milliseconds low, std::chrono::milliseconds high) {
    auto begin = std::chrono::steady_clock::now();
    bool closed = c.closedByServer(high + 1s);
    auto took = std::chrono::steady_clock::now() - begin;
    return closed && took >= low && took < high;
  };
  {
    test::RawConnection c(port());  // connects and says nothing
    EXPECT_TRUE(closedWithin(c, 200ms, 1500ms));
  }
  {
    test::RawConnection c(port());  // begins a handshake record and stalls
    c.send(std::string("\x16\x03\x01\x02\x00\x01", 6));
    EXPECT_TRUE(closedWithin(c, 200ms, 1500ms));
  }
  {
    // The handshake counts against the first request's time: a request that would be in time
    // counted from the end of a late handshake is too late counted from the connect.
    test::TLSClientOptions slow = client();
    slow.handshakeDelay = 200ms;
    test::TLSClient c(port(), slow);
    ASSERT_TRUE(c.ok()) << c.error();
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(c.exchange(test::httpGet("/late")));
  }
  EXPECT_EQ(calls_.load(), 0);
}

// At the cap, a connection that has not begun its handshake is the one that waits longest for a
// request: it makes room for a new one. With every connection busy, a new one is closed.
TEST_F(TLSTransport, ConnectionCapHoldsOverTLS) {
  HTTPServerOptions options;
  options.maxConnections = 1;
  start(options);
  test::RawConnection silent(port());
  ASSERT_TRUE(test::eventually([&] { return server_->connectionCount() == 1; }, 2s));
  test::TLSClient c(port(), client());
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_TRUE(silent.closedByServer(2s));
  ASSERT_TRUE(c.send(test::httpGet("/hold")));  // busy now
  ASSERT_TRUE(test::eventually([&] { return calls_.load() == 1; }, 2s));
  test::TLSClient refused(port(), client());
  EXPECT_FALSE(refused.ok());
}

// Connections that each sent the first byte of a handshake and stalled fill the cap: a new client
// still gets its handshake and its reply, and the stalled ones go within the head time.
TEST_F(TLSTransport, StalledHandshakesDoNotLockOutNewClients) {
  HTTPServerOptions options;
  options.maxConnections = 4;
  options.headTimeout = 1s;
  start(options);
  std::vector<std::unique_ptr<test::RawConnection>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<test::RawConnection>(port()));
    stalled.back()->send("\x16");
  }
  ASSERT_TRUE(test::eventually([&] { return server_->connectionCount() == 4; }, 2s));
  test::TLSClient c(port(), client());
  ASSERT_TRUE(c.ok()) << c.error();
  auto r = c.exchange(test::httpGet("/fresh"));
  EXPECT_TRUE(r && r->starts_with("HTTP/1.1 200 OK"));
  for (auto& s : stalled) EXPECT_TRUE(s->closedByServer(3s));
}

// A TLS client that leaves ends its session first (close_notify), then closes: still seen as
// gone while its reply waits.
TEST_F(TLSTransport, ClientThatLeavesIsSeenWhileItsReplyWaits) {
  start();
  {
    test::TLSClient c(port(), client());
    ASSERT_TRUE(c.ok()) << c.error();
    ASSERT_TRUE(c.send(test::httpGet("/hold")));
    ASSERT_TRUE(test::eventually([&] { return calls_.load() == 1; }, 2s));
    EXPECT_FALSE(clientGone());
  }
  EXPECT_TRUE(test::eventually([&] { return clientGone(); }, 2s));
}

TEST_F(TLSTransport, VersionFloor) {
  struct Case {
    std::string minVersion;
    int clientMin, clientMax;
    bool accepted;
  } cases[] = {
      {"1.2", TLS1_VERSION, TLS1_1_VERSION, false},
      {"1.2", 0, TLS1_2_VERSION, true},
      {"1.3", 0, TLS1_2_VERSION, false},
      {"1.3", 0, 0, true},
  };
  for (const Case& k : cases) {
    TearDown();
    server_.reset();
    start({}, k.minVersion);
    test::TLSClientOptions o = client();
    o.minVersion = k.clientMin;
    o.maxVersion = k.clientMax;
    test::TLSClient c(port(), o);
    EXPECT_EQ(c.ok(), k.accepted) << k.minVersion << " " << c.error();
    if (k.accepted) {
      auto r = c.exchange(test::httpGet("/v"));
      EXPECT_TRUE(r && r->starts_with("HTTP/1.1 200 OK"));
    } else {
      // The server's refusal, not the client's own: a protocol_version alert.
      EXPECT_NE(c.error().find("alert protocol version"), std::string::npos) << c.error();
    }
  }
}

TEST_F(TLSTransport, ReloadReachesNewConnectionsOnly) {
  start();
  test::TLSClient before(port(), client());
  ASSERT_TRUE(before.ok()) << before.error();
  EXPECT_EQ(before.serial(), "A1");

  dir_.write("cert.pem", test::readFile(second_.cert));
  dir_.write("key.pem", test::readFile(second_.key));
  ASSERT_TRUE(credentials_->reload().ok());
  test::TLSClient after(port(), client());
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after.serial(), "B2");
  auto r = before.exchange(test::httpGet("/still"));  // the open connection keeps its pair
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ends_with("GET /still 0"));

  // A renewal caught half-written (new certificate, old key): refused, the pair in force stays.
  dir_.write("cert.pem", test::readFile(first_.cert));
  Status failed = credentials_->reload();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("does not match the certificate"), std::string::npos);
  test::TLSClient later(port(), client());
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ(later.serial(), "B2");
  EXPECT_NE(credentials_->describe().find("serial B2"), std::string::npos) << credentials_->describe();
}

}  // namespace
}  // namespace luma
