// Time that the MCP server adds to a whitelisted command: each command runs ITERATIONS times
// directly (spawned from here, both output streams captured) and ITERATIONS times through a
// tools/call execute_command request over loopback HTTP, interleaved. Prints per command:
//   <command> direct_median_ms=<x> direct_p90_ms=<y> mcp_median_ms=<z> mcp_p90_ms=<w> added_median_ms=<d>
// Usage: luma_bench_exec [--port P] [--key K] [--iterations N] [command...]
//   --port  a luma that already serves MCP on 127.0.0.1:P; without it a server is started in
//           this process (the same request path: HTTP layer, request log, dispatch, tool).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/config_load.h"
#include "base/process.h"
#include "mcp/mcp_server.h"
#include "tools/commands.h"
#include "tools/deploy_jobs.h"

namespace {

using namespace luma;
using BenchClock = std::chrono::steady_clock;

double ms(BenchClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes its own copy to sort and picks the nearest rank without interpolation: for 200 samples, p
// = 0.9 gives 0.9 * 199 + 0.5 = 179.6, so index 179, and p = 0.5 gives index 100. The vector must
// not be empty, because size() - 1 would wrap around.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// A keep-alive HTTP/1.1 connection to 127.0.0.1:port; reconnects when the server closes.
class Connection {
 public:
  explicit Connection(int port) : port_(port) {}
  ~Connection() { close(); }

  // Sends a POST and returns the body of the reply, or "" on failure.
  std::string post(const std::string& path, const std::string& body, const std::string& key) {
    // A kept-alive connection that the server has closed shows up as a failed send or read, so one
    // more attempt is made on a fresh socket. A failed connect is not retried.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !open()) return "";
      std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "Content-Type: application/json\r\n" +
                            (key.empty() ? "" : "X-API-Key: " + key + "\r\n") +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      std::string reply;
      if (sendAll(request) && readReply(reply)) return reply;
      close();
    }
    return "";
  }

 private:
  // On failure fd_ is back at -1, so the next post() tries to connect again.
  bool open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without TCP_NODELAY the kernel may hold back a small segment until earlier data is
    // acknowledged, and that delay would be counted as MCP time.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close();
      return false;
    }
    return true;
  }
  // May be called on a connection that is already closed. Leftover bytes are dropped because they
  // belong to the old connection and would be read as the start of the next reply.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
  }
  // send() may accept just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
  // closed peer into an error return instead of a SIGPIPE that would end the process, which lets
  // post() reconnect.
  bool sendAll(const std::string& data) {
    for (std::size_t sent = 0; sent < data.size();) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Blocks until some bytes arrive. An orderly close by the server (0) and an error (-1) are both
  // reported as false.
  bool fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  // Collects the head up to the blank line, then exactly Content-Length bytes of body. A reply
  // without that field counts as a failure, and the HTTP status is not looked at.
  bool readReply(std::string& body) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    std::string head = buffer_.substr(0, end);
    // Field names are case-insensitive. The lowered text is a copy, so the body in buffer_ keeps
    // its case.
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t at = head.find("content-length:");
    if (at == std::string::npos) return false;
    // 15 is the length of "content-length:"; strtoull skips the blank after it and stops at the
    // line end.
    std::size_t length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
    // The 4 is the blank-line separator: a 100-byte head with a 20-byte body needs 124 bytes in
    // the buffer.
    while (buffer_.size() < end + 4 + length) {
      if (!fill()) return false;
    }
    body = buffer_.substr(end + 4, length);
    buffer_.erase(0, end + 4 + length);
    // close() empties buffer_, so this has to come after the body is copied out. The next post()
    // then opens a new connection.
    if (head.find("connection: close") != std::string::npos) close();
    return true;
  }

  int port_;
  // -1 means not connected; post() connects on demand.
  int fd_ = -1;
  // Bytes received but not yet consumed by readReply().
  std::string buffer_;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int iterations = 200;
  std::string key;
  std::vector<std::string> commands;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--key" && i + 1 < argc) {
      key = argv[++i];
    } else if (a == "--iterations" && i + 1 < argc) {
      // atoi gives 0 for text that is no number, so the lower bound also covers that case.
      iterations = std::max(1, std::atoi(argv[++i]));
    } else {
      commands.push_back(a);
    }
  }
  if (commands.empty()) commands = {"df", "uptime"};

  Config config = defaultConfig();
  DeployJobManager jobs;
  MCPServer server = MCPServer::fromConfig(config, jobs);
  std::unique_ptr<ServingMCPServer> serving;
  std::thread serveThread;
  if (port == 0) {
    Result<std::unique_ptr<ServingMCPServer>> listening = server.listen();
    if (!listening) {
      std::fprintf(stderr, "listen: %s\n", listening.error().message().c_str());
      return 1;
    }
    serving = std::move(listening.value());
    // From here on port is the one the server really listens on, so the client code below is the
    // same for both modes.
    port = serving->port();
    // serve() needs a thread of its own because this one plays the client.
    serveThread = std::thread([&] { (void)serving->serve(); });
    std::printf("server: in-process MCP server on 127.0.0.1:%d\n", port);
  } else {
    std::printf("server: luma on 127.0.0.1:%d\n", port);
  }

  Connection connection(port);
  int status = 0;
  for (const std::string& name : commands) {
    // The direct runs use the argument vector from this validation. A refused name is skipped
    // without changing the exit status.
    CommandValidation v = validateCommand(name);
    if (!v.valid) {
      std::printf("%s skipped: %s\n", name.c_str(), v.reason.c_str());
      continue;
    }
    std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"execute_command","arguments":{"command":")" +
        name + R"("}}})";
    // Returns the elapsed milliseconds, or -1 for a failed run, a value that a steady clock
    // difference cannot take.
    auto direct = [&] {
      auto t0 = BenchClock::now();
      process::RunResult r = process::run(v.args, process::deadlineAfter(std::chrono::seconds(30)),
                                          {.capture = process::Capture::Separate});
      auto t1 = BenchClock::now();
      return r.ok() ? ms(t1 - t0) : -1.0;
    };
    // An empty reply, a JSON-RPC error and a failed tool call all lack this text and yield -1. The
    // clock stops before the search, so the search is not timed.
    auto viaMCP = [&] {
      auto t0 = BenchClock::now();
      std::string reply = connection.post("/mcp/tools", body, key);
      auto t1 = BenchClock::now();
      return reply.find(R"("isError":false)") != std::string::npos ? ms(t1 - t0) : -1.0;
    };
    for (int i = 0; i < 10; ++i) {  // warm-up: caches, first connection
      direct();
      viaMCP();
    }
    std::vector<double> d, m;
    // Alternating the two paths lets a change in host load affect both alike. A failure ends the
    // loop, but the pairs gathered so far are still reported, with their count as n.
    for (int i = 0; i < iterations; ++i) {
      double a = direct(), b = viaMCP();
      if (a < 0 || b < 0) {
        std::printf("%s: a run failed (direct %s, mcp %s)\n", name.c_str(), a < 0 ? "failed" : "ok",
                    b < 0 ? "failed" : "ok");
        status = 1;
        break;
      }
      d.push_back(a);
      m.push_back(b);
    }
    // If the very first measured pair failed there are no samples, and percentile() needs at least
    // one.
    if (d.empty()) continue;
    // The added time is the difference of the two medians, not the median of the differences per
    // pair.
    std::printf(
        "%s direct_median_ms=%.3f direct_p90_ms=%.3f mcp_median_ms=%.3f mcp_p90_ms=%.3f added_median_ms=%.3f n=%zu\n",
        v.args.empty() ? name.c_str() : commandLine(v.args).c_str(), percentile(d, 0.5), percentile(d, 0.9),
        percentile(m, 0.5), percentile(m, 0.9), percentile(m, 0.5) - percentile(d, 0.5), d.size());
  }

  // Stop first, then join: the thread is inside serve(), and destroying a std::thread that is
  // still joinable would terminate the process.
  if (serving) {
    serving->stop();
    serveThread.join();
  }
  return status;
}
