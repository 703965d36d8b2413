// A plain TCP client for exact HTTP/1.1 exchanges with a local server: the bytes sent are the
// test's own, the reply is read as it arrives (status line, header fields, a body by
// Content-Length). Every wait is bounded by a time-out. Not thread-safe: one thread per
// connection.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "http/http_message.h"

namespace luma::test {

struct RawResponse {
  int status = 0;
  std::string head;  // status line and header fields, as received
  std::vector<HTTPHeader> headers;
  std::string body;  // chunked framing taken off
  std::string wire;  // the body as it came, framing included
  std::optional<std::string> header(const std::string& name) const;
};

class RawConnection {
 public:
  // Connects to `host` (an IPv4 or IPv6 literal) at `port`, with Nagle's delay off so that each
  // send leaves at once; connected() tells whether it worked.
  explicit RawConnection(int port, const std::string& host = "127.0.0.1");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Sends all of `data`; false when the connection failed first.
  bool send(const std::string& data);
  // Reads one response; the body by Content-Length, by chunks, or else up to the close (none for
  // HEAD, 1xx, 204 and 304). nullopt when the connection ends or `timeout` passes first.
  std::optional<RawResponse> read(bool headRequest = false,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(2));
  // Sends `request` whole and reads one response; nullopt on a closed connection or time-out.
  std::optional<RawResponse> exchange(const std::string& request,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server closes the connection within `timeout` (pending data is skipped).
  bool closedByServer(std::chrono::milliseconds timeout = std::chrono::seconds(2));
  // Our end's address as the server prints it: "127.0.0.1:port" or "[::1]:port".
  std::string localAddress() const;

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffer_;
};

// "POST target HTTP/1.1" with Host, Content-Length, then `extraHeaders` (whole lines) and body.
std::string rawPost(const std::string& target, const std::string& body, const std::string& extraHeaders = "");

}  // namespace luma::test
