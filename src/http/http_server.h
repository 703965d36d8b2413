// The HTTP/1.1 transport of the MCP server, behind a plain interface (the socket library stays
// inside http_server.cpp).
//
// One listening socket on ":port" (every IPv4 and IPv6 address through one dual-stack socket;
// IPv4 only when the host has no IPv6). Connections are served asynchronously by one I/O thread
// (the one that calls serve()), so idle or slow connections cost no thread. Per connection, one
// request at a time:
//   - a new connection has headTimeout to deliver its first request's head (a TLS handshake
//     included) and requestTimeout to deliver the whole request, both from the accept; later, the
//     connection may idle idleTimeout before the next request begins, which then has headTimeout
//     for its head and requestTimeout to arrive whole; replies must be taken within writeTimeout;
//     on expiry the connection is closed;
//   - at most maxConnections are open (never more than the open-file limit minus a reserve kept
//     for programs, webhooks and the log), and at most maxConnectionsPerPeer from one address. A
//     new connection at either cap closes a connection that no handler works on (of its own
//     address, at that address's cap): first one that has not completed a request head yet,
//     then one whose requests were not `authenticated`, then the rest, each time the one that
//     has waited there longest. When every such connection is busy, the new one is answered
//     "503 Service Unavailable" with "Connection: close" and closed;
//   - while the handler works on a request, the connection is watched: a client that closes it
//     marks the request's clientGone flag (the reply is then dropped);
//   - a body over bodyLimit is not read: the handler gets the request with bodyTooLarge set, and
//     the connection closes after the reply;
//   - a malformed request gets "400 Bad Request" (oversized headers "431 ...") and the connection
//     closes, without the handler being called;
//   - a Transfer-Encoding other than exactly "chunked" gets "501 Not Implemented" and a second
//     Host field "400 Bad Request", both without the handler being called, and the connection
//     closes;
//   - fields of a chunked trailer never reach the handler: it sees the header section alone;
//   - "Expect: 100-continue" is answered before the body is read, unless withholdBody says the
//     request will be refused: then the handler gets it at once with bodyWithheld set and no
//     body, and the connection closes after the reply;
//   - with options.tls set the port speaks HTTPS only: each connection takes the pair in force at
//     its accept and keeps it; the handshake counts against the first request's time; a first
//     byte that cannot begin a TLS handshake (plain HTTP) is answered "400 Bad Request" in clear
//     and the connection closes; at the cap with nothing idle a new connection is closed without
//     a 503 (that would take a handshake);
//   - the reply gets Date and Content-Length (none for 1xx/204/304); a HEAD reply carries the
//     Content-Length of its body but not the body; keep-alive follows the request.
// The handler runs on an I/O thread and must not block; its reply may come from any thread. If
// the reply function is dropped without being called, the connection is closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/http_message.h"
#include "http/tls.h"

namespace luma {

// The transport's own bounds. The MCP port takes its connection cap and idle time-out from its
// settings (mcpTransportLimits) and the metrics listener states its own; a server whose owner
// states none (tests, fuzzing) is bounded by the open-file limit and the request time.
struct HTTPServerOptions {
  size_t bodyLimit = 1 << 20;
  size_t headerLimit = 64 << 10;
  std::chrono::milliseconds headTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
  // 0: as many as the open-file limit allows (effectiveConnectionCap).
  size_t maxConnections = 0;
  // Connections from one address (0: as many as maxConnections).
  size_t maxConnectionsPerPeer = 0;
  // Asked with the header section of a request that sent "Expect: 100-continue": true when the
  // request will be refused whatever its body (e.g. it lacks the key), so the body is not asked
  // for. Runs on the I/O thread and must not block.
  std::function<bool(const ServerRequest&)> withholdBody;
  // Asked with each request of a connection until it answers true: whether the request carries
  // valid credentials. Such a connection is closed to make room only after the others. Runs on
  // the I/O thread and must not block.
  std::function<bool(const ServerRequest&)> authenticated;
  // HTTPS with the pair in force at each accept; null: plain HTTP.
  std::shared_ptr<TLSCredentials> tls;
};

// Descriptors that the connection cap leaves free below the open-file limit.
inline constexpr size_t kReservedDescriptors = 128;

// The connection cap in force for `wanted` (0: no cap of its own) under the open-file soft limit
// `fileLimit` (0: no limit): wanted, but never above fileLimit - kReservedDescriptors, and at
// least 1.
size_t effectiveConnectionCap(size_t wanted, size_t fileLimit);

// Where a server listens: `host` an IP address (IPv6 without brackets), or empty for every
// address (as listen(port) does).
struct ListenAddress {
  std::string host;
  int port = 0;
};

// Reads "host:port" ("127.0.0.1:9877", "[::1]:9877", ":9877"). The host must be an IP address
// or "localhost" (read as 127.0.0.1): nothing is looked up. Errors:
// "address TEXT: missing port in address", "address TEXT: invalid port",
// "address TEXT: host is not an IP address".
Result<ListenAddress> parseListenAddress(std::string_view text);

// The check of a port to listen on: "listen tcp: address 70000: invalid port" outside 0-65535.
Status checkListenPort(int64_t port);

class HTTPServer {
 public:
  // Opens the listening socket. Errors at once: "listen tcp: address 70000: invalid port",
  // "listen tcp :3000: bind: address already in use", "listen tcp 127.0.0.1:3000: bind: ...",
  // "listen tcp: address nope: not an IP address", ...
  static Result<std::unique_ptr<HTTPServer>> listen(int64_t port, RequestHandler handler,
                                                    HTTPServerOptions options = {});
  // As above, on one address ("listen tcp 127.0.0.1:9877: bind: address already in use").
  static Result<std::unique_ptr<HTTPServer>> listen(const ListenAddress& address, RequestHandler handler,
                                                    HTTPServerOptions options = {});
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // The port actually bound (useful with port 0).
  int port() const;
  // Serves on the calling thread until stop() or a listener failure; returns why
  // ("http: Server closed", of kind Closed, after stop()). Call at most once.
  Status serve();
  // Thread-safe; serve() returns soon after.
  void stop();
  // Runs `fn` on the I/O thread, after what is already queued there (liveness probes; tests use
  // it to stall the thread). Thread-safe; never run once the server has stopped.
  void post(std::function<void()> fn);
  // Connections currently open (tests).
  size_t connectionCount() const;
  // The connection cap in force (maxConnections bounded by the open-file limit).
  size_t connectionCap() const;

  struct Impl;

 private:
  explicit HTTPServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace luma
