#include "app/service.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <thread>

#include "config/build_info.h"
#include "base/format.h"
#include "base/log.h"
#include "heartbeat/heartbeat.h"

namespace luma {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// A periodic tick on a fixed grid that keeps at most one pending tick: when the loop comes back
// late, one tick is due and the ones missed meanwhile are dropped.
class Ticker {
 public:
  Ticker(SteadyTime start, std::chrono::seconds period) : period_(period), next_(start + period) {}
  SteadyTime next() const { return next_; }
  bool due(SteadyTime now) const { return now >= next_; }
  void take(SteadyTime now) {
    auto missed = (now - next_) / period_;
    next_ += period_ * (missed + 1);
  }

 private:
  std::chrono::nanoseconds period_;
  SteadyTime next_;
};

// Starts `fn` on a detached task; the loop never waits for it.
void startTask(const char* what, std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
  } catch (const std::system_error& e) {
    log::print("Failed to start {} task: {}", what, e.what());
  }
}

void startMonitoringTask(const ServiceParts& parts, const char* errorFormat) {
  startTask("monitoring", [run = parts.performMonitoring, errorFormat] {
    if (Status s = run(); !s) log::line(fmt::format(fmt::runtime(errorFormat), s.error().message()));
  });
}

const char* signalDescription(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

}  // namespace

void blockShutdownSignals() {
  // A parent may have left SIGINT ignored (background jobs of a script): ignored signals are
  // discarded rather than queued, so restore the default before blocking them.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t set = shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

std::string configPathDefault() {
  const char* path = std::getenv("LUMA_CONFIG");
  if (path && *path) return path;
  return "/etc/luma/config.yaml";
}

void runService(const Config& config, HealthState& health, const ServiceParts& parts) {
  log::print("Starting LUMA {} (commit {}, channel {})", build::version, build::commit, build::channel);
  log::print("Server: {} (ID: {})", escapeControl(config.Server.Name), escapeControl(config.Server.ID));
  log::print("Heartbeat webhook: {}", escapeControl(config.HeartbeatWebhookURL));

  std::string lastIP;
  const HealthStatusReader healthStatus = [&health] { return std::string(toString(health.current())); };
  if (Status s = performHeartbeat(config, lastIP, healthStatus); !s)
    log::print("Initial heartbeat failed: {}", escapeControl(s.error().message()));

  const bool monitoring = config.Monitoring.Enabled && parts.performMonitoring;
  if (config.Monitoring.Enabled) {
    log::print("Monitoring enabled with {} second interval", config.Monitoring.IntervalSeconds);
    if (monitoring) startMonitoringTask(parts, "Initial monitoring failed: {}");
  }

  if (config.MCP.Enabled) {
    log::print("Starting MCP server on port {}", config.MCP.Port);
    if (config.MCP.APIKey.empty())
      log::line("Warning: MCP API key is empty; /mcp/tools accepts unauthenticated requests");
    if (parts.startMCPServer) {
      startTask("MCP server", [start = parts.startMCPServer] {
        if (Status s = start(); !s) log::print("MCP server error: {}", s.error().message());
      });
    }
  }

  SteadyTime start = std::chrono::steady_clock::now();
  Ticker heartbeat(start, std::chrono::seconds(config.IntervalSeconds));
  std::optional<Ticker> monitor;
  if (monitoring) monitor.emplace(start, std::chrono::seconds(config.Monitoring.IntervalSeconds));

  sigset_t signals = shutdownSignals();
  log::print("LUMA service running with {} second heartbeat interval", config.IntervalSeconds);
  if (parts.onRunning) parts.onRunning();

  std::minstd_rand coin(static_cast<unsigned>(start.time_since_epoch().count()));
  int received = 0;
  while (received == 0) {
    SteadyTime now = std::chrono::steady_clock::now();
    SteadyTime wake = heartbeat.next();
    if (monitor && monitor->next() < wake) wake = monitor->next();
    auto wait = std::max(wake - now, std::chrono::steady_clock::duration::zero());
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
    timespec ts{static_cast<time_t>(secs.count()),
                static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(wait - secs).count())};
    int sig = sigtimedwait(&signals, nullptr, &ts);
    if (sig == SIGINT || sig == SIGTERM) {
      received = sig;
      break;
    }
    now = std::chrono::steady_clock::now();
    bool beatDue = heartbeat.due(now);
    bool monitorDue = monitor && monitor->due(now);
    // Two sources ready at once: either may go first; the other stays due for the next turn.
    if (beatDue && monitorDue) (coin() & 1 ? beatDue : monitorDue) = false;
    if (monitorDue) {
      monitor->take(now);
      startMonitoringTask(parts, "Monitoring error: {}");
    } else if (beatDue) {
      heartbeat.take(now);
      if (Status s = performHeartbeat(config, lastIP, healthStatus); !s)
        log::print("Heartbeat error: {}", escapeControl(s.error().message()));
    }
  }

  log::print("Received signal: {}. Shutting down gracefully...", signalDescription(received));
}

}  // namespace luma
