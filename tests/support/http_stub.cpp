/*
 * Answers HTTP requests on the loopback interface from one background thread. The constructor has
 * the socket listening before it starts the thread, so the port is known and clients can connect
 * as soon as it returns. The thread takes one connection at a time, reads one request, records it,
 * asks the handler for a reply and closes. The record and the handler are shared with the test's
 * threads under one mutex.
 */
#include "support/http_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace luma::test {

// With repeated headers the first one received wins.
std::string StubRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

HTTPStub::HTTPStub(Handler handler) : handler_(std::move(handler)) {
  listenFD_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFD_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, so the kernel picks a free one; getsockname() below reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listenFD_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFD_, 64) != 0)
    throw std::runtime_error("stub: cannot listen");
  socklen_t len = sizeof addr;
  getsockname(listenFD_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HTTPStub::~HTTPStub() {
  // An idle thread notices the flag within the 50 ms poll, while a request in progress is finished
  // first. The join must precede the close because the thread still uses the listening socket.
  stop_ = true;
  thread_.join();
  close(listenFD_);
}

std::string HTTPStub::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

std::vector<StubRequest> HTTPStub::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HTTPStub::setHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void HTTPStub::serve() {
  while (!stop_) {
    pollfd p{listenFD_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    close(fd);
  }
}

void HTTPStub::handle(int fd) {
  std::string data;
  char buf[8192];
  size_t headerEnd = std::string::npos;
  size_t contentLength = 0;
  StubRequest req;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // Each wait for more bytes is limited to 2 s; a client that stalls is dropped with no reply
    // and no record.
    if (poll(&p, 1, 2000) <= 0) return;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
    if (headerEnd == std::string::npos) {
      headerEnd = data.find("\r\n\r\n");
      if (headerEnd == std::string::npos) continue;
      size_t lineEnd = data.find("\r\n");
      std::string first = data.substr(0, lineEnd);
      // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
      // from 4.
      size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = lineEnd + 2;
      while (pos < headerEnd) {
        size_t e = data.find("\r\n", pos);
        std::string line = data.substr(pos, e - pos);
        size_t colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers.emplace_back(line.substr(0, colon), value);
        pos = e + 2;
      }
      std::string cl = req.header("Content-Length");
      contentLength = cl.empty() ? 0 : std::stoul(cl);
    }
    // The 4 is the blank line that ends the head; later passes only append until the whole body is
    // in.
    if (data.size() >= headerEnd + 4 + contentLength) break;
  }
  req.body = data.substr(headerEnd + 4, contentLength);
  Handler handler;
  {
    // The request is recorded before the reply goes out, so a client that has its answer finds it
    // in requests(). The handler is copied and then called outside the lock, so it may itself call
    // requests() or setHandler().
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    handler = handler_;
  }
  StubReply reply = handler ? handler(req) : StubReply{};
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Stub\r\nConnection: close\r\n";
  // A 204 reply has no body, so its content headers are left out, and extraHeaders with them.
  if (reply.status != 204) {
    out += "Content-Type: " + reply.contentType + "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += reply.extraHeaders;
  }
  out += "\r\n";
  if (reply.status != 204) out += reply.body;
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace luma::test
