// A tiny HTTP/1.1 server on 127.0.0.1 for tests: records every request and answers with a
// status and body chosen by a handler. One connection at a time, "Connection: close".
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace luma::test {

struct StubRequest {
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const;  // case-insensitive; "" when absent
};

struct StubReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::string extraHeaders = "";  // whole header lines, each ending in "\r\n"
};

class HTTPStub {
 public:
  using Handler = std::function<StubReply(const StubRequest&)>;

  explicit HTTPStub(Handler handler);
  ~HTTPStub();
  HTTPStub(const HTTPStub&) = delete;
  HTTPStub& operator=(const HTTPStub&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  std::vector<StubRequest> requests() const;
  void setHandler(Handler handler);

 private:
  void serve();
  void handle(int fd);

  int listenFD_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<StubRequest> requests_;
  std::thread thread_;
};

}  // namespace luma::test
