// The HTTP transport as a client meets it: the input bytes are written to a loopback connection
// of a running HTTPServer, the write side is shut, and the reply is read until the server closes.
// The handler records what it was given and answers at once; its withholdBody hook refuses a
// request that lacks the line "X-Key: good", as the MCP server refuses one without its key.
//
// Besides the sanitizers, each run checks what the transport promises about the first request
// of the connection (the one the header section at the start of the input belongs to):
// - it reaches the handler only with no Transfer-Encoding or exactly "chunked", and never with
//   a second Host line in its header section;
// - every field the handler gets was in that header section: trailer fields never reach it;
// - "100 Continue" is the first answer only when the header section carried the key; a request without the
//   key that asked for it reaches the handler with its body withheld, never with a body;
// - the server answers and closes within a few seconds (no hang, no leaked connection).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "http/http_message.h"
#include "fuzz_check.h"
#include "http/http_server.h"

namespace {

using namespace luma;

struct Seen {
  std::vector<std::pair<std::string, std::string>> headers;
  size_t bodySize = 0;
  bool bodyWithheld = false;
};

std::mutex seenMu;
std::vector<Seen> seen;

bool hasKey(const ServerRequest& req) {
  const std::string* key = req.headers.find("X-Key");
  return key && *key == "good";
}

int serverPort() {
  static const int port = [] {
    HTTPServerOptions options;
    options.requestTimeout = std::chrono::seconds(2);
    options.idleTimeout = std::chrono::seconds(2);
    options.writeTimeout = std::chrono::seconds(2);
    options.bodyLimit = 4096;
    options.headerLimit = 8192;
    options.withholdBody = [](const ServerRequest& req) { return !hasKey(req); };
    RequestHandler handler = [](const ServerRequest& req, ReplyFunction reply) {
      Seen s;
      for (const HTTPHeader& f : req.headers.fields()) s.headers.emplace_back(f.name, f.value);
      s.bodySize = req.body.size();
      s.bodyWithheld = req.bodyWithheld;
      {
        std::lock_guard lock(seenMu);
        seen.push_back(std::move(s));
      }
      ServerReply res;
      res.status = 200;
      res.body = "ok";
      reply(std::move(res));
    };
    auto server = HTTPServer::listen(0, std::move(handler), options);
    FUZZ_CHECK(static_cast<bool>(server), "listen failed");
    int p = (*server)->port();
    std::thread([s = std::move(*server)]() mutable { (void)s->serve(); }).detach();
    return p;
  }();
  return port;
}

// Lines of the header section at the start of `input` (after the request line), or nothing when
// the input holds no complete header section.
std::vector<std::string_view> firstHeaderLines(std::string_view input) {
  size_t end = input.find("\r\n\r\n");
  if (end == std::string_view::npos) return {};
  std::vector<std::string_view> lines;
  std::string_view section = input.substr(0, end);
  size_t start = section.find("\r\n");  // past the request line
  while (start != std::string_view::npos) {
    start += 2;
    size_t next = section.find("\r\n", start);
    lines.push_back(section.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
    start = next;
  }
  return lines;
}

bool startsWithField(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' &&
         equalsIgnoringASCIICase(line.substr(0, name.size()), name);
}

// Writes `input`, shuts the write side and reads until the server closes; false on a hang.
bool exchange(std::string_view input, std::string& reply) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0, "socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(serverPort()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // libFuzzer's alarm may interrupt any call: the connection then completes on its own.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    FUZZ_CHECK(errno == EINTR, "connect failed: %s", strerror(errno));
    pollfd w{fd, POLLOUT, 0};
    while (::poll(&w, 1, 1000) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    FUZZ_CHECK(error == 0, "connect failed: %s", strerror(error));
  }
  // The server may answer and close before all is written; a failed send is then expected.
  size_t off = 0;
  while (off < input.size()) {
    ssize_t n = ::send(fd, input.data() + off, input.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool closed = false;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed = true;
      break;
    }
    reply.append(buf, static_cast<size_t>(n));
  }
  // An abortive close: the server has closed its side already, and a reset ends its side at
  // once instead of leaving it in TIME_WAIT, which would use up the loopback ports within a
  // minute of runs.
  linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
  return closed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  {
    std::lock_guard lock(seenMu);
    seen.clear();
  }
  std::string reply;
  FUZZ_CHECK(exchange(input, reply), "the server neither answered nor closed within 5 s");

  std::vector<std::string_view> lines = firstHeaderLines(input);
  size_t hosts = 0, codings = 0;
  bool badCoding = false, keyed = false, expectsContinue = false;
  for (std::string_view line : lines) {
    if (startsWithField(line, "Host")) ++hosts;
    if (startsWithField(line, "Transfer-Encoding")) {
      ++codings;
      if (!equalsIgnoringASCIICase(trim(line.substr(18), kBlanks), "chunked")) badCoding = true;
    }
    if (startsWithField(line, "X-Key") && trim(line.substr(6), kBlanks) == "good") keyed = true;
    if (startsWithField(line, "Expect")) expectsContinue = true;
  }

  std::lock_guard lock(seenMu);
  if (!seen.empty() && !lines.empty()) {
    const Seen& first = seen.front();
    FUZZ_CHECK(hosts <= 1, "a request with two Host lines reached the handler");
    FUZZ_CHECK(codings <= 1 && !badCoding, "a request with a transfer coding other than chunked reached the handler");
    for (const auto& [name, value] : first.headers) {
      bool inSection = false;
      for (std::string_view line : lines) inSection = inSection || startsWithField(line, name);
      FUZZ_CHECK(inSection, "field %s reached the handler from outside the header section", name.c_str());
    }
    FUZZ_CHECK(!first.bodyWithheld || first.bodySize == 0, "a withheld body reached the handler");
  }
  // The first answer on the connection belongs to the first request.
  if (reply.starts_with("HTTP/1.1 100 ")) {
    FUZZ_CHECK(keyed && expectsContinue, "100 Continue was sent for a request without the key");
  }
  return 0;
}
