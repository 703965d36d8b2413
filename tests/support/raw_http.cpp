/*
 * Speaks HTTP/1.1 over a plain blocking socket and splits the replies into status, header fields
 * and body. Received bytes gather in buffer_ through fill(), and read() cuts one response off its
 * front, leaving whatever follows for the next read(). One deadline, set when read() starts,
 * covers the head and the body together. A failed connect leaves fd_ at -1, which send() reports
 * as false.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/strings.h"

namespace luma::test {

std::optional<std::string> RawResponse::header(const std::string& name) const {
  for (const auto& h : headers) {
    // The first field of that name wins; repeats are found only in headers.
    if (equalsIgnoringASCIICase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

RawConnection::RawConnection(int port, const std::string& host) {
  // Only an IPv6 literal contains a colon, so that alone picks the address family.
  bool v6 = host.find(':') != std::string::npos;
  fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

bool RawConnection::send(const std::string& data) {
  if (fd_ < 0) return false;
  size_t off = 0;
  while (off < data.size()) {
    // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Time left is cut to whole milliseconds, so less than one counts as expired.
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[16384];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  // Close, error and time-out all come back as false; callers cannot tell them apart.
  if (n <= 0) return false;
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<RawResponse> RawConnection::read(bool headRequest, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t end = buffer_.find("\r\n\r\n");
    if (end != std::string::npos) {
      RawResponse r;
      // Keeps the line end of the last header field, so the loop below finds one for every line.
      // With "HTTP/1.1 200 OK", "A: b" and the empty line, end is 21 and head has 23 bytes; the
      // field starts at 17 and the loop stops at 23.
      r.head = buffer_.substr(0, end + 2);
      size_t lineEnd = r.head.find("\r\n");
      std::string statusLine = r.head.substr(0, lineEnd);
      r.status = std::stoi(statusLine.substr(statusLine.find(' ') + 1, 3));
      size_t pos = lineEnd + 2;
      while (pos < r.head.size()) {
        size_t e = r.head.find("\r\n", pos);
        std::string line = r.head.substr(pos, e - pos);
        size_t colon = line.find(':');
        std::string value = line.substr(colon + 1);
        // For an empty or all-space value the search gives npos, and the erase clears the whole
        // string.
        value.erase(0, value.find_first_not_of(' '));
        r.headers.push_back({line.substr(0, colon), value});
        pos = e + 2;
      }
      size_t length = 0;
      // A HEAD or 304 reply may carry a Content-Length for a body that is never sent; waiting for
      // it would run into the deadline.
      bool noBody = headRequest || r.status < 200 || r.status == 204 || r.status == 304;
      auto contentLength = r.header("Content-Length");
      auto coding = r.header("Transfer-Encoding");
      if (!noBody && contentLength) length = std::stoul(*contentLength);
      // With the head gone, body offsets count from 0. If the body then fails to arrive, the
      // buffer no longer starts at a status line, so the connection is of no use for another
      // read().
      buffer_.erase(0, end + 4);
      // Tested first, so chunked framing takes precedence over a Content-Length.
      if (!noBody && coding && *coding == "chunked") {
        // Chunks up to the last one of size 0 and the empty line after it (no trailer fields).
        size_t at = 0;
        for (;;) {
          size_t lineEnd = buffer_.find("\r\n", at);
          while (lineEnd == std::string::npos) {
            if (!fill(deadline)) return std::nullopt;
            lineEnd = buffer_.find("\r\n", at);
          }
          // The size is hexadecimal, and parsing stops at the first other character, such as the
          // semicolon before a chunk extension.
          const size_t size = std::stoul(buffer_.substr(at, lineEnd - at), nullptr, 16);
          // Skips the size line, the data and the line end after it. For "5", "hello", "0" and the
          // empty line, the first chunk gives 1 + 2 + 5 + 2 = 10 and the last 11 + 2 + 0 + 2 = 15,
          // the full length.
          const size_t next = lineEnd + 2 + size + 2;
          while (buffer_.size() < next) {
            if (!fill(deadline)) return std::nullopt;
          }
          r.body.append(buffer_, lineEnd + 2, size);
          at = next;
          if (size == 0) break;
        }
        r.wire = buffer_.substr(0, at);
        buffer_.erase(0, at);
        return r;
      }
      if (!noBody && !contentLength) {
        // Without a length or chunks, the body is whatever has arrived when fill() stops, at the
        // close or at the deadline.
        while (fill(deadline)) {
        }
        length = buffer_.size();
      }
      while (buffer_.size() < length) {
        if (!fill(deadline)) return std::nullopt;
      }
      r.body = buffer_.substr(0, length);
      r.wire = r.body;
      buffer_.erase(0, length);
      return r;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

std::optional<RawResponse> RawConnection::exchange(const std::string& request, std::chrono::milliseconds timeout) {
  if (!send(request)) return std::nullopt;
  // Reads as for a request whose reply may have a body; for HEAD, call send() and then read(true).
  return read(false, timeout);
}

bool RawConnection::closedByServer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    // Bytes taken here are dropped and never reach buffer_, so read any expected response first.
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;  // orderly close or reset
  }
}

std::string RawConnection::localAddress() const {
  // Large enough for either family; ss_family then tells which layout getsockname filled in.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

std::string rawPost(const std::string& target, const std::string& body, const std::string& extraHeaders) {
  // The blank line after extraHeaders ends the head, so each extra line must bring its own line
  // end.
  return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extraHeaders + "\r\n" + body;
}

}  // namespace luma::test
