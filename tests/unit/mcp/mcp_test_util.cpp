/*
 * Gives tests two ways to drive an MCP server. In process, a request is built and handed straight
 * to the server's serve. Over TCP, a background thread runs the serving loop while a raw client
 * connection writes bytes and parses the replies from its own buffer. The stub tool chooses its
 * outcome from the "mode" argument, and its blocking mode waits on one process-wide flag that
 * stays set once released, so it must be reset before a later test can block again.
 */
#include "unit/mcp/mcp_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "base/strings.h"

namespace luma::test {

TestServer::TestServer(const ServerOptions& options)
    : config_([&] {
        Config c;
        c.MCP = defaultConfig().MCP;  // the limits a loaded file has
        c.Server.Name = options.name;
        c.Server.ID = "test";
        c.MCP.Enabled = true;
        c.MCP.Port = options.port;
        c.MCP.APIKey = options.apiKey;
        c.MCP.Debug = options.debug;
        // The edit runs last, so it sees the fields set above and can override any of them.
        if (options.edit) options.edit(c);
        return c;
      }()),
      server_(NewMCPServer(config_, jobs_)) {
  // The call limits are written to the finished server, so they replace whatever its construction
  // put there.
  server_.limits.maxRunningCalls = options.runningCalls;
  server_.limits.maxQueuedCalls = options.queuedCalls;
}

ServerReply TestServer::request(const std::string& method, const std::string& target,
                                 const std::vector<HTTPHeader>& headers, const std::string& body,
                                 const std::string& peer) const {
  HTTPHeaders h;
  for (const auto& f : headers) h.add(f.name, f.value);
  // The default Host is added only when the test gave none, so a test can send a Host of its own.
  if (!h.find("Host")) h.add("Host", "localhost:3000");
  Result<ServerRequest> req = makeRequest(method, target, std::move(h), body, peer);
  EXPECT_TRUE(req.ok()) << target;
  // EXPECT_TRUE records the failure but does not stop, so this return keeps a failed result from
  // being dereferenced.
  if (!req) return ServerReply{};
  return server_.serve(*req);
}

ServerReply TestServer::rpc(const std::string& body, const std::vector<HTTPHeader>& headers) const {
  return request("POST", "/mcp/tools", headers, body);
}

// Replaces the two values that differ from run to run, so audit lines can be compared as text:
// "duration_ms":1.5 becomes "duration_ms":D. The bare D is not JSON, so the result can no longer
// be parsed.
std::vector<std::string> steadyAuditLines(std::vector<std::string> lines) {
  static const std::regex time(R"("time":"[^"]*")"), duration(R"("duration_ms":[0-9.e+-]+)");
  for (std::string& line : lines) {
    if (!line.starts_with("[AUDIT] {")) continue;
    line = std::regex_replace(line, time, R"("time":"T")");
    line = std::regex_replace(line, duration, R"("duration_ms":D)");
  }
  return lines;
}

// The reply must end with a newline. A body that does not parse fails the test and yields a
// default value instead of throwing here.
json::value bodyJSON(const ServerReply& res) {
  EXPECT_TRUE(res.body.ends_with("\n")) << res.body;
  Result<json::value> v = json::parse(res.body);
  EXPECT_TRUE(v.ok()) << res.body;
  return v ? *v : json::value();
}

namespace {

// Guards stubsReleased. The flag is shared by every blocked stub in the process, whichever server
// runs it.
std::mutex stubMutex;
std::condition_variable stubReleased;
bool stubsReleased = false;

}  // namespace

void releaseBlockedStubs() {
  std::lock_guard lock(stubMutex);
  stubsReleased = true;
  stubReleased.notify_all();
}

// Needs no notify, because waiters wake only for a flag that is true.
void resetBlockedStubs() {
  std::lock_guard lock(stubMutex);
  stubsReleased = false;
}

// A mode that matches no branch, like the default "ok", succeeds and echoes the arguments back.
ToolOutcome stubTool(const MCPServer&, const json::object& arguments) {
  std::string mode = getStringParam(arguments, "mode", "ok");
  if (mode == "fail") return toolFailure("stub failed");
  if (mode == "fail_data") return toolFailure("stub failed", json::object{{"reason", "x"}});
  if (mode == "refused") {
    json::object result;
    result["command"] = "rm";
    result["accepted"] = false;
    result["reason"] = "nope";
    return toolFailure("", std::move(result));
  }
  // JSON has no NaN, so this gives the reply writer a value it cannot express as a standard
  // number.
  if (mode == "nan") return toolSuccess(json::object{{"value", std::nan("")}});
  if (mode == "block") {
    std::unique_lock lock(stubMutex);
    // The predicate covers a release that came before the wait as well as spurious wakeups. The
    // five seconds bound the wait when no release comes.
    stubReleased.wait_for(lock, std::chrono::seconds(5), [] { return stubsReleased; });
    return toolSuccess(json::object{{"released", true}});
  }
  return toolSuccess(arguments);
}

// Listening happens before the thread starts, so a client may connect as soon as the constructor
// returns. A failed listen throws while there is no thread to join yet.
RunningServer::RunningServer(const ServerOptions& options) : server_(options) {
  Result<std::unique_ptr<ServingMCPServer>> serving = server_.server().listen();
  if (!serving) throw std::runtime_error(serving.error().message());
  serving_ = std::move(*serving);
  thread_ = std::thread([this] { (void)serving_->serve(); });
}

RunningServer::~RunningServer() {
  // Stop has to come before join, which waits until serve() returns in the thread.
  serving_->stop();
  thread_.join();
}

std::optional<std::string> RawResponse::header(const std::string& name) const {
  for (const auto& h : headers) {
    if (equalsIgnoringASCIICase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// A colon in the host selects IPv6. The host must be a numeric address, since inet_pton resolves
// no names. After a failed connect fd_ is -1.
RawConnection::RawConnection(int port, const std::string& host) {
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
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

void RawConnection::send(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // One call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would kill the test process.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Appends the bytes of one recv to buffer_. Returns false on timeout, close or error, and also
// when less than a millisecond is left, which rounds down to zero.
bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[16384];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

// Takes one response off the front of buffer_ and leaves later bytes for the next call, so
// pipelined replies can be read in turn. One deadline covers head and body together.
std::optional<RawResponse> RawConnection::read(bool headRequest, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t end = buffer_.find("\r\n\r\n");
    if (end != std::string::npos) {
      RawResponse r;
      // Keeps the CRLF of the last header line, so every line in the loop below ends in one. For
      // "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", end is 21 and the head has 23 bytes; pos goes from 17
      // to 23 and the loop stops.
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
        value.erase(0, value.find_first_not_of(' '));
        r.headers.push_back({line.substr(0, colon), value});
        pos = e + 2;
      }
      size_t length = 0;
      // These replies have no body even if they carry a Content-Length, as one to HEAD may.
      // Waiting for it would run into the deadline.
      bool noBody = headRequest || r.status < 200 || r.status == 204 || r.status == 304;
      if (!noBody) {
        if (auto cl = r.header("Content-Length")) length = std::stoul(*cl);
      }
      while (buffer_.size() < end + 4 + length) {
        if (!fill(deadline)) return std::nullopt;
      }
      r.body = buffer_.substr(end + 4, length);
      buffer_.erase(0, end + 4 + length);
      return r;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

// Reads and drops whatever still arrives until the connection ends, without adding it to buffer_,
// so wanted responses must be read first. False means that the connection was still open at the
// timeout.
bool RawConnection::closedByServer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;  // orderly close or reset
  }
}

std::string RawConnection::localAddress() const {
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

// Each extra header must end with its own CRLF, because the blank line that closes the head
// follows directly.
std::string rawPost(const std::string& target, const std::string& body, const std::string& extraHeaders) {
  return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extraHeaders + "\r\n" + body;
}

}  // namespace luma::test
