/*
 * Runs the service binary against local stub servers and gives tests the means to drive and
 * measure it. Luma's constructor starts the stubs first, because their URLs go into the
 * configuration and environment that the child is started with; ready() then polls until the
 * service answers. Process counts are read from /proc at the time of the call. FaultyReceiver runs
 * its own poll loop on a thread, which a pipe wakes for shutdown.
 */
#include "support/luma_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <thread>

namespace luma::stress {

using namespace std::chrono_literals;

// Never lowers the limit. With a soft limit of 1024, a hard limit of 2048 and `want` 4096, the
// soft limit is set to 2048. When it is unlimited, `want` itself is returned.
long raiseFDLimit(long want) {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur != RLIM_INFINITY && static_cast<long>(r.rlim_cur) < want) {
    rlim_t target = static_cast<rlim_t>(want);
    if (r.rlim_max != RLIM_INFINITY && target > r.rlim_max) target = r.rlim_max;
    r.rlim_cur = target;
    setrlimit(RLIMIT_NOFILE, &r);
    // Read again because setrlimit() may have failed; callers get the limit that really applies.
    getrlimit(RLIMIT_NOFILE, &r);
  }
  return r.rlim_cur == RLIM_INFINITY ? want : static_cast<long>(r.rlim_cur);
}

// Binding to port 0 lets the kernel choose. The socket is closed before returning, so nothing
// reserves the port: use it soon.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

namespace {

// Skips names that start with a dot, and returns -1 when the folder cannot be opened, as for a
// process that has gone. Counting the caller's own fd folder includes the descriptor opendir()
// holds.
int countEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// A /proc file read with plain open/read; empty when the process has ended (the file is gone,
// ENOENT, or its read fails with ESRCH), where a stream would throw.
std::string readProcFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return n < 0 ? std::string() : text;
}

// Matches the key with its colon at the start of a line. For "VmRSS:  5120 kB", stol skips the
// blanks and stops at the unit, giving 5120. Returns -1 when the process has gone or has no such
// line.
long statusField(pid_t pid, const std::string& key) {
  std::istringstream in(readProcFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

}  // namespace

namespace {

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = readProcFile(std::string("/proc/") + e->d_name + "/stat");
    // The program name stands in parentheses and may itself contain spaces or parentheses, so the
    // last one is the safe mark. From "42 (a) b) S 7" the rest is "S 7", giving state S and parent
    // 7.
    size_t close = stat.rfind(')');
    // A process that ended since the folder was listed gives empty text and is skipped here.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(static_cast<pid_t>(std::atol(e->d_name)));
  }
  if (d) closedir(d);
  return out;
}

}  // namespace

// The values come from separate reads, so they are not one snapshot of a process that is changing.
// For a process that no longer exists, fds, threads and rssKb are -1.
ProcessCounts countsOf(pid_t pid) {
  ProcessCounts c;
  c.fds = countEntries("/proc/" + std::to_string(pid) + "/fd");
  c.threads = static_cast<int>(statusField(pid, "Threads"));
  c.rssKb = statusField(pid, "VmRSS");
  c.children = static_cast<int>(childrenOf(pid).size());
  return c;
}

std::vector<pid_t> Luma::children() const { return childrenOf(pid()); }

// Only a service started with fakePrograms has this folder on its PATH.
void Luma::addProgram(const std::string& name, const std::string& body) const {
  std::string path = dir_.write("bin/" + name, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

Luma::Luma(const LumaOptions& options) {
  echo_ = std::make_unique<test::HTTPStub>([](const test::StubRequest&) {
    return test::StubReply{200, "{\"ip\":\"192.0.2.1\"}"};
  });
  std::string heartbeat = options.heartbeatURL;
  if (heartbeat.empty()) {
    receiver_ = std::make_unique<test::HTTPStub>([](const test::StubRequest&) { return test::StubReply{204, ""}; });
    heartbeat = receiver_->url("/hb");
  }
  // Chosen even when withMCP is false, but then the configuration does not mention it.
  port_ = freePort();
  // monitoringYAML and extraYAML are pasted in at top level, so each must end with a newline when
  // more follows. The mcp section comes last so that the indented lines of mcpYAML continue it.
  std::string yaml = "server:\n  id: stress\n  name: stress\nheartbeat_webhook_url: " + heartbeat +
                     "\ninterval_seconds: " + std::to_string(options.intervalSeconds) + "\n" + options.monitoringYAML +
                     options.extraYAML;
  if (options.withMCP) {
    yaml += "mcp:\n  enabled: true\n  port: " + std::to_string(port_) + "\n";
    if (!options.apiKey.empty()) yaml += "  api_key: \"" + options.apiKey + "\"\n";
    yaml += options.mcpYAML;
  }
  std::string config = dir_.write("config.yaml", yaml);
  std::vector<std::string> env = options.env;
  env.push_back("LUMA_PUBLIC_IP_URL=" + echo_->url("/?format=json"));
  if (options.fakePrograms) {
    fakeLog_ = dir_.path() + "/fake.log";
    const char* path = std::getenv("PATH");
    // Makes the folder exist even if the test never adds a program.
    dir_.write("bin/.keep", "");
    env.push_back("PATH=" + dir_.path() + "/bin:" + test::fixture("bin") + ":" + (path ? path : "/usr/bin:/bin"));
    env.push_back("LUMA_FAKE_LOG=" + fakeLog_);
    env.push_back("LUMA_FAKE_DIR=" + dir_.path() + "/fake");
  }
  child_ = std::make_unique<test::Child>(std::vector<std::string>{LUMA_BINARY, "-config", config}, env,
                                         options.stderrPath.empty() ? dir_.path() + "/luma.log" : options.stderrPath);
}

// Members are destroyed in reverse order of declaration: child_ goes first, then the stubs, and
// dir_ last. Keep child_ declared after them, or the service could outlive the folder and servers
// it uses.
Luma::~Luma() = default;

// Reads the default log file only; with stderrPath set, the service's output goes there instead.
std::string Luma::log() const { return test::readFile(dir_.path() + "/luma.log"); }

bool Luma::ready(std::chrono::milliseconds timeout) const {
  return test::eventually(
      [&] {
        // Each try opens a new connection, since attempts made before the service listens fail.
        Client c(port_);
        if (!c.connected()) return false;
        auto r = c.exchange(getRequest("/mcp/health"), 1s);
        return r && r->status == 200;
      },
      timeout);
}

std::string getRequest(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"; }

// extraHeaders must be whole lines, each ending in "\r\n", because the blank line that ends the
// head follows directly.
std::string postRequest(const std::string& target, const std::string& body, const std::string& extraHeaders) {
  return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

// Both strings are inserted as they stand: `tool` gets no JSON escaping, and argumentsJSON must be
// a complete JSON value.
std::string toolCall(int id, const std::string& tool, const std::string& argumentsJSON) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + argumentsJSON + "}}";
}

FaultyReceiver::FaultyReceiver(Mode mode) : mode_(mode) {
  listenFD_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listenFD_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listenFD_, 64);
  socklen_t len = sizeof a;
  getsockname(listenFD_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (pipe2(wakeFD_, O_CLOEXEC) != 0) wakeFD_[0] = wakeFD_[1] = -1;
  thread_ = std::thread([this] { serve(); });
}

FaultyReceiver::~FaultyReceiver() {
  // The byte makes the read end of the pipe readable, which ends the poll loop. The descriptors
  // are closed only after the join, as the thread uses them until then.
  if (wakeFD_[1] >= 0 && write(wakeFD_[1], "x", 1) < 0) {
  }
  thread_.join();
  close(listenFD_);
  close(wakeFD_[0]);
  close(wakeFD_[1]);
}

std::string FaultyReceiver::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FaultyReceiver::serve() {
  struct Conn {
    int fd;
    std::string in;
    bool counted = false;
  };
  std::vector<Conn> conns;
  for (;;) {
    // Rebuilt on each pass with two fixed entries in front, so conns[i] belongs to fds[i + 2].
    std::vector<pollfd> fds{{wakeFD_[0], POLLIN, 0}, {listenFD_, POLLIN, 0}};
    for (auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 1000) < 0) continue;
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int fd = accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) conns.push_back({fd, {}});
    }
    // Only the connections that were polled: one accepted just now has no entry in fds yet.
    for (size_t i = 0; i + 2 < fds.size(); ++i) {
      // A hang-up or error also leads to recv(), whose result of 0 or less then drops the
      // connection.
      if (!(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Conn& c = conns[i];
      char buf[8192];
      ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      bool drop = n <= 0;
      if (n > 0) c.in.append(buf, static_cast<size_t>(n));
      // Input is kept across reads, so a head split over several packets is still found. `counted`
      // limits each connection to one counted request and one reply. In NeverAnswer mode neither
      // branch below runs, and the connection stays open.
      if (!drop && !c.counted && c.in.find("\r\n\r\n") != std::string::npos) {
        c.counted = true;
        ++requests_;
        if (mode_ == Mode::Status500) {
          std::string reply =
              "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\nConnection: close\r\n\r\noops\n";
          (void)::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
          drop = true;
        } else if (mode_ == Mode::CloseMidResponse) {
          // Promises 100 bytes but sends 6, so the client sees the connection end inside the body.
          std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"ok\":";
          (void)::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
          drop = true;
        }
      }
      if (drop) {
        close(c.fd);
        // Only marked here and erased after the loop, because erasing now would shift the later
        // connections away from their poll entries.
        c.fd = -1;
      }
    }
    std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
  }
  for (auto& c : conns) close(c.fd);
}

// Reorders the caller's vector; an empty one gives 0.
double percentile(std::vector<double>& samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // Takes the nearest rank: with 10 samples and p = 50, the rank is 5 and the index 4; with p =
  // 95, 9.5 rounds up to 10 and the index is 9, the largest sample.
  size_t i = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(samples.size()))) - 1;
  return samples[std::min(i, samples.size() - 1)];
}

}  // namespace luma::stress
