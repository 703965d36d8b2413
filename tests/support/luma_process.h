// Helpers for the end-to-end, stress and fault tests: the real luma binary on a free port with local
// receivers, counts of its descriptors, threads and children, and simple HTTP clients.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/http_stub.h"
#include "support/raw_http.h"
#include "support/test_support.h"

namespace luma::stress {

// How many times `needle` occurs in `text` (overlapping occurrences count).
inline size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// Raises this process's soft limit on open files to at least `want` (up to the hard limit);
// children started afterwards inherit it. Returns the soft limit in force.
long raiseFDLimit(long want);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

struct ProcessCounts {
  int fds = 0;
  int threads = 0;
  int children = 0;  // processes whose parent is this one
  long rssKb = 0;
};
ProcessCounts countsOf(pid_t pid);

struct LumaOptions {
  std::string apiKey;
  std::string heartbeatURL;  // empty: a local receiver that answers 204
  int intervalSeconds = 3600;
  std::string monitoringYAML;    // a "monitoring:" section, or empty for none
  std::vector<std::string> env;  // added to the environment
  bool fakePrograms = false;     // the test's own programs (addProgram), then tests/fixtures/bin first on PATH
  std::string extraYAML;         // appended to the configuration
  std::string mcpYAML;           // more lines of the mcp section ("  max_connections: 200\n")
  bool withMCP = true;
  std::string stderrPath;  // where the service's standard error goes; empty: log() reads it
};

// luma with its configuration in a temporary folder, its log in that folder, and (unless told
// otherwise) a local IP echo and heartbeat receiver. Killed on destruction if still running.
class Luma {
 public:
  explicit Luma(const LumaOptions& options = {});
  ~Luma();

  int port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  std::string log() const;
  const std::string& dir() const { return dir_.path(); }
  const std::string& fakeLog() const { return fakeLog_; }
  // Waits until /mcp/health answers 200 (true) or `timeout` passes.
  bool ready(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void signal(int sig) const { child_->signal(sig); }
  std::optional<int> wait(std::chrono::milliseconds timeout) { return child_->wait(timeout); }
  test::Child& process() { return *child_; }
  ProcessCounts counts() const { return countsOf(pid()); }
  // The process ids whose parent is the service.
  std::vector<pid_t> children() const;
  // Writes an executable shell script `name` that PATH finds before the shared fakes.
  void addProgram(const std::string& name, const std::string& body) const;

 private:
  test::TempDir dir_;
  std::unique_ptr<test::HTTPStub> echo_;
  std::unique_ptr<test::HTTPStub> receiver_;
  std::string fakeLog_;
  int port_ = 0;
  std::unique_ptr<test::Child> child_;
};

// One keep-alive client connection; every wait bounded by a time-out.
using Client = test::RawConnection;

std::string getRequest(const std::string& target);
std::string postRequest(const std::string& target, const std::string& body, const std::string& extraHeaders = "");
// A tools/call request body.
std::string toolCall(int id, const std::string& tool, const std::string& argumentsJSON = "{}");

// A webhook receiver that misbehaves: answers 500, closes the connection halfway through its
// reply, or reads the request and never answers (holding the connection until destroyed).
class FaultyReceiver {
 public:
  enum class Mode { Status500, CloseMidResponse, NeverAnswer };
  explicit FaultyReceiver(Mode mode);
  ~FaultyReceiver();
  FaultyReceiver(const FaultyReceiver&) = delete;
  FaultyReceiver& operator=(const FaultyReceiver&) = delete;

  std::string url(const std::string& path) const;
  // Requests whose head arrived so far.
  int requests() const { return requests_; }

 private:
  void serve();
  Mode mode_;
  int listenFD_ = -1;
  int port_ = 0;
  int wakeFD_[2] = {-1, -1};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Percentile (0..100) of the samples, which get sorted.
double percentile(std::vector<double>& samples, double p);

}  // namespace luma::stress

namespace luma::test {

// test::stopsCleanly for the service a test started.
inline ::testing::AssertionResult stopsCleanly(stress::Luma& luma, std::chrono::milliseconds timeout) {
  return stopsCleanly(luma.process(), timeout);
}

}  // namespace luma::test
