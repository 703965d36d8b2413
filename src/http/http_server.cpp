#include "http/http_server.h"

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "base/file_limit.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "http/connection_slots.h"
#include "http/streamed_body_writer.h"
#include "http/tls_context.h"

namespace luma {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
// One I/O thread runs every connection, so the plain executor of the io_context serialises each
// connection without strands; concrete types are cheaper per operation than type-erased ones.
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Stream = beast::basic_stream<tcp, Executor>;
// TLS over the same TCP stream: its time-outs bound the handshake and every TLS read and write.
using TLSStream = beast::ssl_stream<Stream>;
// A connection is one or the other; every operation of a session goes through the same code, so
// each limit holds for both.
using AnyStream = std::variant<Stream, TLSStream>;

namespace {

constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 1 << 20;
// After a reply at least this large, freed memory is handed back to the system: a tool's output
// passes through several buffers on its way out, and the allocator would otherwise keep them.
constexpr size_t kTrimAfterBytes = size_t{1} << 20;

struct Shared {
  Shared(RequestHandler h, HTTPServerOptions o, size_t cap)
      : handler(std::move(h)),
        options(std::move(o)),
        slots(cap, options.maxConnectionsPerPeer, options.maxConnections) {}

  RequestHandler handler;
  HTTPServerOptions options;
  std::atomic<size_t> connections{0};  // Session objects alive
  // The connections not yet closed, against the caps. Changed only on the I/O thread.
  ConnectionSlots slots;

  // A request's head must arrive within this time of its first byte (of the accept, for a new
  // connection: the TLS handshake counts), and never later than the whole request's time.
  std::chrono::milliseconds headTimeout() const { return std::min(options.headTimeout, options.requestTimeout); }
};

net::ip::address peerAddress(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::string formatPeer(const tcp::endpoint& ep) {
  net::ip::address a = peerAddress(ep);
  if (a.is_v4()) return a.to_string() + ":" + std::to_string(ep.port());
  return "[" + a.to_string() + "]:" + std::to_string(ep.port());
}

// "Mon, 02 Jan 2006 15:04:05 GMT", recomputed at most once a second per thread.
const std::string& httpDate() {
  thread_local time_t cachedAt = -1;
  thread_local std::string cached;
  time_t now = time(nullptr);
  if (now != cachedAt) {
    struct tm utc {};
    gmtime_r(&now, &utc);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached.assign(buf, n);
    cachedAt = now;
  }
  return cached;
}

bool isHTTPError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

bool hasNoBody(unsigned status) { return status < 200 || status == 204 || status == 304; }

// The status line and header fields of `r` exactly as writing the whole message would send them.
std::string headerText(const http::response<http::string_body>& r) {
  http::response_serializer<http::string_body> serializer(r);
  serializer.split(true);
  std::string text;
  error_code ec;
  while (!ec && !serializer.is_header_done()) {
    size_t taken = 0;
    serializer.next(ec, [&](error_code&, const auto& buffers) {
      for (auto buffer : beast::buffers_range_ref(buffers)) {
        text.append(static_cast<const char*>(buffer.data()), buffer.size());
        taken += buffer.size();
      }
    });
    serializer.consume(taken);
  }
  return text;
}

// A TLS connection begins with a handshake record (content type 22); anything else is most
// likely plain HTTP sent to the HTTPS port.
bool beginsTLSHandshake(const beast::flat_buffer& received) {
  return received.size() > 0 && static_cast<const unsigned char*>(received.data().data())[0] == 0x16;
}

// The answer to plain HTTP on the TLS port, in clear.
const std::string& plainHTTPOnTLSPortReply() {
  static constexpr std::string_view kBody = "400 Bad Request: this port speaks HTTPS only\n";
  static const std::string kReply = fmt::format(
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      kBody.size(), kBody);
  return kReply;
}

// The byte stream of one connection: TCP, or TLS over TCP with the context it handshakes with.
class Connection {
 public:
  // `tls`: the context to handshake with; null for plain HTTP.
  Connection(Socket&& socket, std::shared_ptr<const TLSContext> tls)
      : tls_(std::move(tls)), stream_(makeStream(std::move(socket), tls_.get())) {}

  bool overTLS() const { return tls_ != nullptr; }
  // The TCP stream (under TLS, the layer below it): time-outs, the socket, closing.
  Stream& tcp() {
    if (Stream* plain = std::get_if<Stream>(&stream_)) return *plain;
    return std::get<TLSStream>(stream_).next_layer();
  }
  TLSStream& tls() { return std::get<TLSStream>(stream_); }
  // Runs `f` with the stream that carries HTTP: the TCP stream, or the TLS stream over it.
  template <class F>
  void withStream(F&& f) {
    std::visit(std::forward<F>(f), stream_);
  }

 private:
  static AnyStream makeStream(Socket&& socket, const TLSContext* tls) {
    if (tls) return AnyStream(std::in_place_type<TLSStream>, std::move(socket), tls->ssl);
    return AnyStream(std::in_place_type<Stream>, std::move(socket));
  }

  // Declared before the stream it serves, so that it outlives it.
  std::shared_ptr<const TLSContext> tls_;
  AnyStream stream_;
};

// What the client of a connection has done while it waits for its reply, seen without reading.
enum class ClientState { kQuiet, kSentMore, kLeft };

ClientState peekClient(int fd, bool overTLS) {
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    return ClientState::kLeft;  // end of stream or a reset: nobody will read the reply
  }
  if (n < 0) return ClientState::kQuiet;
  // The client sent more: a pipelined request, so still there. Under TLS it may instead be the
  // alert that ends the session (encrypted in TLS 1.3, so it cannot be told apart here); the
  // close that follows it then shows as a hang-up of the peer.
  pollfd p{fd, POLLRDHUP, 0};
  if (overTLS && ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
    return ClientState::kLeft;
  }
  return ClientState::kSentMore;
}

// The watch on the client while a handler works on its request (and while a streamed reply
// waits for its source): a wait for the socket to become readable, then a look at what came.
// A client that closed the connection has the request's clientGone flag set.
class ClientWatch {
 public:
  // A handler is about to get a request: the flag for it, set once the client is gone.
  std::shared_ptr<std::atomic<bool>> beginRequest() {
    gone_ = std::make_shared<std::atomic<bool>>(false);
    awaiting_ = true;
    return gone_;
  }
  // Whether the request's reply has yet to come.
  bool awaiting() const { return awaiting_; }
  void markGone() {
    if (gone_) gone_->store(true);
  }
  // Waits for `socket` to become readable; `handler` gets the wait's end.
  template <class Handler>
  void watch(Socket& socket, Handler&& handler) {
    watching_ = true;
    socket.async_wait(tcp::socket::wait_read, std::forward<Handler>(handler));
  }
  // The reply came: no more waiting for it.
  void replied(Socket& socket) {
    awaiting_ = false;
    cancel(socket);
  }
  // Ends a pending wait, whose handler then does nothing.
  void cancel(Socket& socket) {
    if (!watching_) return;
    watching_ = false;
    error_code ignored;
    socket.cancel(ignored);  // only the readiness wait is pending
  }
  // After a wait ended with `ec`: what the client did (kQuiet: watch again); nullopt for a
  // cancelled or stale wait. A client that left has the flag set.
  std::optional<ClientState> look(const error_code& ec, Socket& socket, bool overTLS) {
    if (ec || !watching_) return std::nullopt;
    watching_ = false;
    ClientState state = peekClient(socket.native_handle(), overTLS);
    if (state == ClientState::kLeft) markGone();
    return state;
  }

 private:
  std::shared_ptr<std::atomic<bool>> gone_;
  bool awaiting_ = false;
  bool watching_ = false;
};

// How the reply to the request at hand goes out.
struct ReplyPlan {
  unsigned version = 11;
  bool head = false;      // the request was HEAD: the body is left out
  bool keepAlive = true;  // the connection then waits for the next request
  bool linger = false;    // the connection then closes, lingering (a body may be on its way)
};

// One connection, as a state machine: read a request with its limits and deadlines, hand it to
// the handler, write the reply (whole, or streamed through a StreamedBodyWriter), then wait for
// the next request, or close. Its place under the connection caps is its ConnectionSlot.
class Session : public std::enable_shared_from_this<Session>, private ConnectionSlots::Occupant {
 public:
  // `tls`: the context to handshake with; null for plain HTTP.
  // `peerAddress`: the client's address without its port; the connection counts against that
  // address's cap from here until it closes.
  Session(Socket&& socket, std::shared_ptr<Shared> shared, std::shared_ptr<const TLSContext> tls,
          std::string peerAddress)
      : conn_(std::move(socket), std::move(tls)),
        shared_(std::move(shared)),
        slot_(shared_->slots, std::move(peerAddress), *this),
        requestStart_(std::chrono::steady_clock::now()) {
    ++shared_->connections;
    error_code ec;
    tcp::endpoint remote = conn_.tcp().socket().remote_endpoint(ec);
    peer_ = ec ? std::string() : formatPeer(remote);
    tcp::endpoint local = conn_.tcp().socket().local_endpoint(ec);
    local_ = ec ? std::string() : formatPeer(local);
  }
  ~Session() {
    // Only reached off the I/O thread once nothing of this session is pending, hence when it is
    // closed; with the I/O loop gone (server destroyed) on the destroying thread.
    slot_.release();
    abandonBody();
    --shared_->connections;
  }

  // Runs on the I/O thread.
  void start() {
    // A new connection's request head (and TLS handshake) is due within the head time of the
    // accept; until then it is the first to be closed to make room.
    conn_.tcp().expires_at(requestStart_ + shared_->headTimeout());
    if (conn_.overTLS()) {
      startTLS();
    } else {
      awaitRequest(true);
    }
  }
  // Answers 503 and closes: the server is at its connection cap with nothing idle to close.
  void refuse() {
    parser_.reset();
    sendPlain(503, "503 Service Unavailable: too many connections");
  }

  Executor executor() { return conn_.tcp().get_executor(); }

  void writeResponse(ServerReply res);
  void close();

 private:
  // Closed to make room for a new connection.
  void evict() override { close(); }
  // Once closed, the connection no longer counts against the cap nor its peer's.
  bool closed() const { return slot_.released(); }
  // A request has begun: its head is due within the head time.
  void beginRequest() {
    requestStart_ = std::chrono::steady_clock::now();
    conn_.tcp().expires_at(requestStart_ + shared_->headTimeout());
  }
  void watchClient();
  void onWatch(const error_code& ec);

  void startTLS();
  void handshake();
  void answerPlainOnTLSPort();
  void awaitRequest(bool fresh);
  void readHeader();
  void onHeader(const error_code& ec);
  // Answers the head of a request that no handler may see; false when it may be served.
  bool refuseHead();
  // "Expect: 100-continue": the handler gets the request at once when its body is withheld, else
  // the client is told to go on and the body is read.
  void answerExpectContinue();
  void readBody();
  void onBody(const error_code& ec);
  // True when `ec` ended the request (the connection is being closed or answered).
  bool handleReadError(const error_code& ec);
  // The request as far as it was read; the fields of a chunked trailer are left out.
  ServerRequest takeRequest(bool readBody);
  // The declared length of the body of the request read so far (-1: chunked or unknown).
  int64_t declaredLength() const;
  void dispatchRequest(bool bodyTooLarge, bool bodyWithheld = false);
  void sendPlain(unsigned status, std::string body);
  void onWrite(const error_code& ec);
  // After a reply was written whole: close, linger, or wait for the next request.
  void afterReply();

  // A streamed body: the header goes out first, then piece after piece as the source gives
  // them, each write within the write time; while the source has nothing, no deadline runs and
  // the client is watched, so that one that leaves ends the stream.
  void startStream(std::shared_ptr<BodySource> source);
  void writeStreamed();
  void onStreamWrite(const error_code& ec);
  void pullStreamed();
  void onSourceWake(uint64_t generation);
  // The source of a streamed body is told that nothing more is pulled, and let go; `clientGone`:
  // because the connection failed (the request's clientGone flag is set too), not because the
  // reply takes no body.
  void abandonBody(bool clientGone = true);
  void lingerClose();
  void drain();

  Connection conn_;
  beast::flat_buffer buffer_;
  std::shared_ptr<Shared> shared_;
  ConnectionSlot slot_;
  std::string peer_;
  std::string local_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // Fields in the header section; any after them came in a chunked trailer.
  size_t headerFields_ = SIZE_MAX;
  // When the request being read began (the accept, for a new connection).
  std::chrono::steady_clock::time_point requestStart_;
  std::optional<http::response<http::string_body>> response_;
  ReplyPlan reply_;
  ClientWatch watch_;
  StreamedBodyWriter body_;
  // What a lingering close has read and dropped, and where.
  struct {
    size_t bytes = 0;
    std::array<char, 8192> scratch{};
  } drained_;
};

// Hands the reply of one request back to its connection's executor, once. If it is destroyed
// unanswered (a handler fault), the connection is closed instead.
class PendingReply {
 public:
  explicit PendingReply(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  ~PendingReply() {
    if (!sent_.load()) net::post(session_->executor(), [s = session_] { s->close(); });
  }
  void send(ServerReply res) {
    if (sent_.exchange(true)) return;
    // Inline when called on the I/O thread (a handler that answered at once); queued to it from
    // any other thread.
    net::dispatch(session_->executor(),
                  [s = session_, res = std::move(res)]() mutable { s->writeResponse(std::move(res)); });
  }

 private:
  std::shared_ptr<Session> session_;
  std::atomic<bool> sent_{false};
};

void Session::awaitRequest(bool fresh) {
  const HTTPServerOptions& opt = shared_->options;
  parser_.emplace();
  headerFields_ = SIZE_MAX;
  parser_->body_limit(opt.bodyLimit);
  parser_->header_limit(static_cast<std::uint32_t>(opt.headerLimit));
  response_.reset();
  // Until a handler takes the request, the connection may be closed to make room for another.
  slot_.becomeEvictable();
  if (buffer_.size() > 0) {  // a pipelined request has begun
    beginRequest();
    readHeader();
    return;
  }
  // Wait for the first byte of a request: a new connection within the head time set at its
  // accept, a kept-alive one within the idle time.
  if (!fresh) conn_.tcp().expires_after(opt.idleTimeout);
  conn_.withStream([&](auto& stream) {
    stream.async_read_some(buffer_.prepare(4096), [self = shared_from_this(), fresh](const error_code& ec, size_t n) {
      if (ec) {
        self->close();
        return;
      }
      self->buffer_.commit(n);
      // A new connection's request counts from the accept.
      if (!fresh) self->beginRequest();
      self->readHeader();
    });
  });
}

// A TLS connection first waits for the client's first bytes like a connection waiting for a
// request (it may be closed to make room), all within the first request head's time.
void Session::startTLS() {
  slot_.becomeEvictable();
  conn_.tcp().async_read_some(buffer_.prepare(4096), [self = shared_from_this()](const error_code& ec, size_t n) {
    if (ec) {
      self->close();
      return;
    }
    self->buffer_.commit(n);
    if (!beginsTLSHandshake(self->buffer_)) {
      self->answerPlainOnTLSPort();
      return;
    }
    self->handshake();
  });
}

void Session::handshake() {
  // (The default of `used` only satisfies the check that this Beast makes of the handler's
  // signature; the call always passes it.)
  conn_.tls().async_handshake(net::ssl::stream_base::server, buffer_.data(),
                              [self = shared_from_this()](const error_code& ec, size_t used = 0) {
                                if (ec) {
                                  self->close();
                                  return;
                                }
                                self->buffer_.consume(used);
                                // The client may not send a request before the handshake ends; bytes left over
                                // would be ciphertext that the HTTP parser must never see.
                                if (self->buffer_.size() > 0) {
                                  self->close();
                                  return;
                                }
                                self->awaitRequest(true);
                              });
}

// Plain HTTP on the TLS port: a short 400 in clear, then the connection closes.
void Session::answerPlainOnTLSPort() {
  buffer_.consume(buffer_.size());
  slot_.leaveEvictable();
  conn_.tcp().expires_after(shared_->options.writeTimeout);
  net::async_write(conn_.tcp(), net::buffer(plainHTTPOnTLSPortReply()),
                   [self = shared_from_this()](const error_code& ec, size_t) {
                     if (ec) {
                       self->close();
                       return;
                     }
                     self->lingerClose();
                   });
}

void Session::readHeader() {
  conn_.withStream([&](auto& stream) {
    http::async_read_header(stream, buffer_, *parser_,
                            [self = shared_from_this()](const error_code& ec, size_t) { self->onHeader(ec); });
  });
}

bool Session::handleReadError(const error_code& ec) {
  if (!ec) return false;
  if (ec == http::error::body_limit) {
    // A Content-Length past the limit ends the read once the fields are in: the head's own rules
    // (one Host, a known Transfer-Encoding) are still checked before a handler sees it.
    if (!refuseHead()) dispatchRequest(true);
  } else if (ec == http::error::header_limit) {
    sendPlain(431, "431 Request Header Fields Too Large");
  } else if (ec == http::error::end_of_stream || ec == http::error::partial_message || !isHTTPError(ec)) {
    close();  // the peer went away or ran out of time: nobody to answer
  } else {
    sendPlain(400, "400 Bad Request");
  }
  return true;
}

void Session::onHeader(const error_code& ec) {
  if (handleReadError(ec) || refuseHead()) return;
  const auto& msg = parser_->get();
  headerFields_ = static_cast<size_t>(std::distance(msg.begin(), msg.end()));
  // The head is in: the rest of the request has what is left of the request time, and the
  // connection now ranks with those that completed a request.
  conn_.tcp().expires_at(requestStart_ + shared_->options.requestTimeout);
  slot_.completeHead();
  if (parser_->is_done()) {
    dispatchRequest(false);
    return;
  }
  auto expect = msg.find(http::field::expect);
  if (expect != msg.end() && equalsIgnoringASCIICase(expect->value(), "100-continue")) {
    answerExpectContinue();
    return;
  }
  readBody();
}

bool Session::refuseHead() {
  const auto& msg = parser_->get();
  std::string path, query;
  if (!parseTarget(msg.target(), path, query)) {
    sendPlain(400, "400 Bad Request");
    return true;
  }
  if (msg.version() >= 11 && msg.find(http::field::host) == msg.end()) {
    sendPlain(400, "400 Bad Request: missing required Host header");
    return true;
  }
  if (msg.count(http::field::host) > 1) {
    sendPlain(400, "400 Bad Request: more than one Host header");
    return true;
  }
  // The parser frames a body only by "chunked" as the last coding and reads any other coding as
  // no body at all, so the body would be taken for the next request. Only "chunked" alone is
  // served.
  if (msg.count(http::field::transfer_encoding) > 1 ||
      (msg.count(http::field::transfer_encoding) == 1 &&
       !equalsIgnoringASCIICase(msg[http::field::transfer_encoding], "chunked"))) {
    sendPlain(501, "501 Not Implemented: unsupported Transfer-Encoding");
    return true;
  }
  return false;
}

void Session::answerExpectContinue() {
  if (shared_->options.withholdBody && shared_->options.withholdBody(takeRequest(false))) {
    dispatchRequest(false, true);
    return;
  }
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  conn_.withStream([&](auto& stream) {
    net::async_write(stream, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](const error_code& wec, size_t) {
                       if (wec) {
                         self->close();
                         return;
                       }
                       self->readBody();
                     });
  });
}

void Session::readBody() {
  conn_.withStream([&](auto& stream) {
    http::async_read(stream, buffer_, *parser_,
                     [self = shared_from_this()](const error_code& ec, size_t) { self->onBody(ec); });
  });
}

void Session::onBody(const error_code& ec) {
  if (handleReadError(ec)) return;
  dispatchRequest(false);
}

ServerRequest Session::takeRequest(bool readBody) {
  auto& msg = parser_->get();
  ServerRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  (void)parseTarget(req.target, req.path, req.rawQuery);  // checked by dispatchRequest
  req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  size_t seen = 0;
  for (const auto& f : msg) {
    if (seen++ == headerFields_) break;
    if (f.name() == http::field::host) {
      if (req.host.empty()) req.host = std::string(f.value());
      continue;
    }
    req.headers.add(std::string(f.name_string()), std::string(f.value()));
  }
  req.contentLength = declaredLength();
  if (readBody) req.body = std::move(msg.body());
  req.peer = peer_;
  req.local = local_;
  return req;
}

int64_t Session::declaredLength() const {
  if (parser_->is_header_done()) {
    if (parser_->chunked()) return -1;
    if (auto len = parser_->content_length()) return static_cast<int64_t>(*len);
    return 0;
  }
  // Refused while the header was read (a declared length over the limit): the length from the
  // field when it got that far.
  const auto& msg = parser_->get();
  auto field = msg.find(http::field::content_length);
  if (field == msg.end()) return -1;
  std::string_view v = field->value();
  int64_t declared = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), declared);
  return ec == std::errc() && end == v.data() + v.size() ? declared : -1;
}

void Session::dispatchRequest(bool bodyTooLarge, bool bodyWithheld) {
  auto& msg = parser_->get();
  std::string path, query;
  if (!parseTarget(msg.target(), path, query)) {
    sendPlain(400, "400 Bad Request");
    return;
  }
  ServerRequest req = takeRequest(!bodyTooLarge && !bodyWithheld);
  req.bodyTooLarge = bodyTooLarge;
  req.bodyWithheld = bodyWithheld;

  slot_.leaveEvictable();  // a handler works on it: never closed to make room
  if (!slot_.authenticated() && shared_->options.authenticated && shared_->options.authenticated(req)) {
    slot_.markAuthenticated();
  }
  const bool unread = bodyTooLarge || bodyWithheld;
  reply_ = {.version = msg.version(),
            .head = msg.method() == http::verb::head,
            .keepAlive = msg.keep_alive() && !unread,
            .linger = unread};
  conn_.tcp().expires_never();  // a handler may take minutes; no deadline while it runs

  req.clientGone = watch_.beginRequest();
  auto pending = std::make_shared<PendingReply>(shared_from_this());
  try {
    shared_->handler(req, [pending](ServerReply res) { pending->send(std::move(res)); });
  } catch (const std::exception& e) {
    log::print("[MCP ERROR] Request handler failed for {}: {}", escapeControl(peer_), escapeControl(e.what()));
  } catch (...) {
    log::print("[MCP ERROR] Request handler failed for {}", escapeControl(peer_));
  }
  if (watch_.awaiting() && !unread) watchClient();  // answered later, from another thread
}

// Waits for the socket to become readable while the reply is pending, to learn whether the
// client has closed the connection.
void Session::watchClient() {
  watch_.watch(conn_.tcp().socket(), [self = shared_from_this()](const error_code& ec) { self->onWatch(ec); });
}

void Session::onWatch(const error_code& ec) {
  std::optional<ClientState> state = watch_.look(ec, conn_.tcp().socket(), conn_.overTLS());
  if (state == ClientState::kQuiet) {
    watchClient();
  } else if (state == ClientState::kLeft && body_.active()) {
    close();  // a stream waiting for its source ends here
  }
}

void Session::sendPlain(unsigned status, std::string body) {
  slot_.leaveEvictable();
  ServerReply res;
  res.status = static_cast<int>(status);
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(body);
  reply_ = {.version = 11, .head = false, .keepAlive = false, .linger = true};
  writeResponse(std::move(res));
}

void Session::writeResponse(ServerReply res) {
  watch_.replied(conn_.tcp().socket());
  if (closed()) {
    if (res.source) res.source->abandon();  // the client left before its reply came
    return;
  }
  auto& r = response_.emplace();
  r.version(reply_.version);
  r.result(static_cast<unsigned>(res.status));
  for (const auto& h : res.headers.fields()) r.insert(h.name, h.value);
  r.set(http::field::date, httpDate());
  if (res.source) {
    startStream(std::move(res.source));
    return;
  }
  if (!hasNoBody(static_cast<unsigned>(res.status))) {
    r.set(http::field::content_length, std::to_string(res.body.size()));
    if (!reply_.head) r.body() = std::move(res.body);
  }
  r.keep_alive(reply_.keepAlive);
  conn_.tcp().expires_after(shared_->options.writeTimeout);
  conn_.withStream([&](auto& stream) {
    http::async_write(stream, *response_,
                      [self = shared_from_this()](const error_code& ec, size_t) { self->onWrite(ec); });
  });
}

void Session::onWrite(const error_code& ec) {
  if (response_ && response_->body().size() >= kTrimAfterBytes) {
    response_.reset();
    malloc_trim(0);
  }
  if (ec) {
    close();
  } else {
    afterReply();
  }
}

void Session::afterReply() {
  if (reply_.linger) {
    lingerClose();
  } else if (!reply_.keepAlive) {
    error_code ignored;
    conn_.tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
    close();
  } else {
    awaitRequest(false);
  }
}

// Closes after the reply without discarding it: stop sending, then read and drop what the
// client still sends for a short while, so that closing does not reset the connection before
// the client has read the reply. What arrives is dropped unread, so under TLS too it is read
// from the TCP stream.
void Session::lingerClose() {
  error_code ignored;
  conn_.tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
  conn_.tcp().expires_after(kLingerTime);
  drained_.bytes = 0;
  drain();
}

void Session::drain() {
  conn_.tcp().async_read_some(net::buffer(drained_.scratch),
                              [self = shared_from_this()](const error_code& ec, size_t n) {
                                self->drained_.bytes += n;
                                if (ec || self->drained_.bytes >= kLingerBytes) {
                                  self->close();
                                  return;
                                }
                                self->drain();
                              });
}

void Session::startStream(std::shared_ptr<BodySource> source) {
  auto& r = *response_;
  const StreamedBodyWriter::Framing framing =
      body_.begin(std::move(source), !hasNoBody(r.result_int()), reply_.version >= 11);
  switch (framing.kind) {
    case StreamedBodyWriter::Framing::kContentLength:
      r.set(http::field::content_length, std::to_string(framing.contentLength));
      break;
    case StreamedBodyWriter::Framing::kChunked:
      r.chunked(true);
      break;
    case StreamedBodyWriter::Framing::kUntilClose:
      reply_.keepAlive = false;  // an HTTP/1.0 client reads the body up to the close
      break;
    case StreamedBodyWriter::Framing::kNoBody:
      break;
  }
  r.keep_alive(reply_.keepAlive);
  std::string header = headerText(r);
  response_.reset();
  body_.start(std::move(header), !reply_.head);
  writeStreamed();
}

void Session::writeStreamed() {
  conn_.tcp().expires_after(shared_->options.writeTimeout);
  conn_.withStream([&](auto& stream) {
    net::async_write(stream, net::buffer(body_.bytes()),
                     [self = shared_from_this()](const error_code& ec, size_t) { self->onStreamWrite(ec); });
  });
}

void Session::onStreamWrite(const error_code& ec) {
  if (ec) {
    close();
    return;
  }
  if (!body_.written()) {
    pullStreamed();
    return;
  }
  if (body_.bytesWritten() >= kTrimAfterBytes) malloc_trim(0);
  afterReply();
}

void Session::pullStreamed() {
  if (closed() || !body_.active()) return;
  auto wake = [weak = weak_from_this(), generation = body_.nextPull()] {
    if (auto self = weak.lock()) {
      net::post(self->executor(), [self, generation] { self->onSourceWake(generation); });
    }
  };
  StreamedBodyWriter::Step step = StreamedBodyWriter::Step::kFail;
  try {
    step = body_.pull(std::move(wake));
  } catch (const std::exception& e) {
    log::print("[MCP ERROR] Reply body failed for {}: {}", escapeControl(peer_), escapeControl(e.what()));
    close();
    return;
  }
  switch (step) {
    case StreamedBodyWriter::Step::kWrite:
      writeStreamed();
      return;
    case StreamedBodyWriter::Step::kWait:
      // No deadline while the source has nothing; a client that leaves meanwhile ends the stream.
      conn_.tcp().expires_never();
      watchClient();
      return;
    case StreamedBodyWriter::Step::kYield:  // asked again after what else waits here
      net::post(executor(), [self = shared_from_this()] { self->pullStreamed(); });
      return;
    case StreamedBodyWriter::Step::kFail:
      close();
      return;
  }
}

void Session::onSourceWake(uint64_t generation) {
  if (closed() || !body_.woken(generation)) return;
  watch_.cancel(conn_.tcp().socket());
  pullStreamed();
}

void Session::abandonBody(bool clientGone) {
  if (!body_.active()) return;
  if (clientGone) watch_.markGone();
  body_.abandon();
}

void Session::close() {
  slot_.release();
  abandonBody();
  conn_.tcp().close();  // closes the socket and cancels its time-out
}

bool isTemporaryAcceptError(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENONET:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EOPNOTSUPP:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

}  // namespace

struct HTTPServer::Impl {
  explicit Impl(std::shared_ptr<Shared> s) : ioc(1), acceptor(ioc), retryTimer(ioc), shared(std::move(s)) {}

  void accept() {
    acceptor.async_accept(ioc.get_executor(),
                          [this](const error_code& ec, Socket socket) { onAccept(ec, std::move(socket)); });
  }

  void onAccept(const error_code& ec, Socket socket) {
    if (ec == net::error::operation_aborted && !acceptor.is_open()) return;
    if (ec) {
      if (isTemporaryAcceptError(ec)) {
        retryDelay = retryDelay.count() == 0 ? std::chrono::milliseconds(5)
                                             : std::min(retryDelay * 2, std::chrono::milliseconds(1000));
        log::print("[MCP ERROR] Accept error: {}; retrying in {}", ec.message(), formatDuration(retryDelay));
        retryTimer.expires_after(retryDelay);
        retryTimer.async_wait([this](const error_code& tec) {
          if (!tec) accept();
        });
        return;
      }
      fail(errnoError("accept tcp " + address, ec.value()));
      return;
    }
    retryDelay = std::chrono::milliseconds(0);
    admit(std::move(socket));
    accept();
  }

  // At the server's cap, or at the cap of the new connection's own address, the connection of
  // lowest rank that has waited longest there (of that address, at its cap) is closed to make
  // room: its pending operation ends with an error. When there is none, the new connection is
  // refused.
  void admit(Socket socket) {
    // The pair in force now; the connection keeps it whatever a reload does later.
    std::shared_ptr<const TLSContext> tls = shared->options.tls ? shared->options.tls->current() : nullptr;
    error_code ec;
    tcp::endpoint remote = socket.remote_endpoint(ec);
    std::string address = ec ? std::string() : peerAddress(remote).to_string();
    if (!shared->slots.makeRoom(address)) {
      refuse(std::move(socket), tls != nullptr, std::move(address));
      return;
    }
    std::make_shared<Session>(std::move(socket), shared, std::move(tls), std::move(address))->start();
  }

  void refuse(Socket socket, bool overTLS, std::string address) {
    // Under TLS the 503 would cost a whole handshake: closing is cheaper when overloaded.
    if (!overTLS && shared->slots.mayAnswerRefusal()) {
      std::make_shared<Session>(std::move(socket), shared, nullptr, std::move(address))->refuse();
    } else {
      error_code ignored;
      socket.close(ignored);
    }
  }

  void fail(Error e) {
    {
      std::lock_guard lock(mutex);
      if (!failure) failure = std::move(e);
    }
    ioc.stop();
  }

  net::io_context ioc;
  tcp::acceptor acceptor;
  net::steady_timer retryTimer;
  std::shared_ptr<Shared> shared;
  std::chrono::milliseconds retryDelay{0};
  std::string address;  // "[::]:3000" or "0.0.0.0:3000", for accept errors
  int port = 0;
  std::mutex mutex;
  std::optional<Error> failure;
};

HTTPServer::HTTPServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HTTPServer::~HTTPServer() = default;

Result<ListenAddress> parseListenAddress(std::string_view text) {
  auto fail = [&](std::string_view why) { return Error(fmt::format("address {}: {}", text, why)); };
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = text.substr(0, colon);
  std::string_view portText = text.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  int port = 0;
  if (portText.empty() || portText.size() > 5) return fail("invalid port");
  for (char c : portText) {
    if (c < '0' || c > '9') return fail("invalid port");
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return fail("invalid port");
  ListenAddress out;
  out.port = port;
  if (host == "localhost") {
    out.host = "127.0.0.1";
  } else if (!host.empty()) {
    error_code ec;
    net::ip::address ip = net::ip::make_address(std::string(host), ec);
    if (ec) return fail("host is not an IP address");
    out.host = ip.to_string();
  }
  return out;
}

namespace {

// How serve() ends after stop(): not a failure, told apart by its kind.
Error serverClosed() { return Error("http: Server closed", ErrorKind::Closed); }

// Opens `acc` on one address and binds it; `context` ("listen tcp HOST:PORT") leads the errors.
Status bindAddress(tcp::acceptor& acc, const net::ip::address& ip, unsigned short port, const std::string& context) {
  error_code ec;
  tcp::endpoint endpoint(ip, port);
  acc.open(endpoint.protocol(), ec);
  if (ec) return errnoError(context + ": socket", ec.value());
  if (ip.is_v6()) acc.set_option(net::ip::v6_only(true), ec);  // that address, not IPv4 too
  acc.set_option(net::socket_base::reuse_address(true), ec);
  acc.bind(endpoint, ec);
  if (ec) return errnoError(context + ": bind", ec.value());
  return {};
}

// Opens `acc` on every address and binds it: one dual-stack socket for every IPv4 and IPv6
// address; IPv4 alone when there is no IPv6. Returns the host as accept errors name it, "[::]"
// or "0.0.0.0".
Result<std::string> bindEveryAddress(tcp::acceptor& acc, unsigned short port, const std::string& context) {
  error_code ec;
  acc.open(tcp::v6(), ec);
  if (!ec) {
    acc.set_option(net::ip::v6_only(false), ec);
    acc.set_option(net::socket_base::reuse_address(true), ec);
    acc.bind(tcp::endpoint(tcp::v6(), port), ec);
    if (!ec) return std::string("[::]");
    if (ec.value() != EADDRNOTAVAIL && ec.value() != EAFNOSUPPORT) return errnoError(context + ": bind", ec.value());
    error_code ignored;
    acc.close(ignored);
  }
  acc.open(tcp::v4(), ec);
  if (ec) return errnoError(context + ": socket", ec.value());
  acc.set_option(net::socket_base::reuse_address(true), ec);
  acc.bind(tcp::endpoint(tcp::v4(), port), ec);
  if (ec) return errnoError(context + ": bind", ec.value());
  return std::string("0.0.0.0");
}

}  // namespace

Status checkListenPort(int64_t port) {
  if (port < 0 || port > 65535) return Error(fmt::format("listen tcp: address {}: invalid port", port));
  return {};
}

Result<std::unique_ptr<HTTPServer>> HTTPServer::listen(int64_t port, RequestHandler handler,
                                                       HTTPServerOptions options) {
  if (Status valid = checkListenPort(port); !valid) return valid.error();
  return listen(ListenAddress{"", static_cast<int>(port)}, std::move(handler), std::move(options));
}

Result<std::unique_ptr<HTTPServer>> HTTPServer::listen(const ListenAddress& address, RequestHandler handler,
                                                       HTTPServerOptions options) {
  const int64_t port = address.port;
  if (Status valid = checkListenPort(port); !valid) return valid.error();
  std::optional<net::ip::address> ip;
  if (!address.host.empty()) {
    error_code ec;
    ip = net::ip::make_address(address.host, ec);
    if (ec) return Error(fmt::format("listen tcp: address {}: host is not an IP address", address.host));
  }
  const std::string hostText = !ip ? "" : ip->is_v6() ? "[" + ip->to_string() + "]" : ip->to_string();
  const std::string context = fmt::format("listen tcp {}:{}", hostText, port);
  Result<uint64_t> fileLimit = openFileLimit();  // unreadable: no limit
  const size_t cap = effectiveConnectionCap(options.maxConnections, fileLimit ? static_cast<size_t>(*fileLimit) : 0);
  auto impl = std::make_unique<Impl>(std::make_shared<Shared>(std::move(handler), std::move(options), cap));
  tcp::acceptor& acc = impl->acceptor;
  const auto portNumber = static_cast<unsigned short>(port);

  std::string boundHost = hostText;
  if (ip) {
    if (Status bound = bindAddress(acc, *ip, portNumber, context); !bound) return bound.error();
  } else {
    Result<std::string> bound = bindEveryAddress(acc, portNumber, context);
    if (!bound) return bound.error();
    boundHost = *bound;
  }
  error_code ec;
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return errnoError(context + ": listen", ec.value());
  tcp::endpoint local = acc.local_endpoint(ec);
  impl->port = ec ? static_cast<int>(port) : local.port();
  impl->address = boundHost + ":" + std::to_string(impl->port);
  impl->accept();
  return std::unique_ptr<HTTPServer>(new HTTPServer(std::move(impl)));
}

int HTTPServer::port() const { return impl_->port; }

Status HTTPServer::serve() {
  impl_->ioc.run();
  std::lock_guard lock(impl_->mutex);
  if (impl_->failure) return *impl_->failure;
  return serverClosed();
}

void HTTPServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->failure) impl_->failure = serverClosed();
  }
  impl_->ioc.stop();
}

void HTTPServer::post(std::function<void()> fn) { net::post(impl_->ioc, std::move(fn)); }

size_t HTTPServer::connectionCount() const { return impl_->shared->connections.load(); }

size_t HTTPServer::connectionCap() const { return impl_->shared->slots.cap(); }

size_t effectiveConnectionCap(size_t wanted, size_t fileLimit) {
  size_t cap = wanted == 0 ? SIZE_MAX : wanted;
  if (fileLimit != 0) cap = std::min(cap, fileLimit > kReservedDescriptors ? fileLimit - kReservedDescriptors : 1);
  return std::max<size_t>(cap, 1);
}

}  // namespace luma
