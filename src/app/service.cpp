#include "app/service.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <algorithm>
#include <optional>
#include <random>
#include <thread>

#include "config/build_info.h"
#include "base/format.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/process_groups.h"
#include "base/redaction.h"
#include "heartbeat/beat_schedule.h"
#include "heartbeat/heartbeat.h"

namespace luma {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

sigset_t serviceSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Cycles whose time has come while this many still run are skipped: a cycle that takes longer
// than the interval (a breach being verified, a webhook that hangs) must not pile up threads.
constexpr int kMaxMonitoringCycles = 3;

// What the loop thread and the signal-waiting thread share.
struct LoopState {
  std::mutex mu;
  std::condition_variable wake;
  bool stop = false;
  std::atomic<int> cycles{0};

  bool stopping() {
    std::lock_guard lock(mu);
    return stop;
  }
};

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

void startMonitoringTask(const ServiceHooks& hooks, const std::shared_ptr<LoopState>& state, const char* errorFormat) {
  if (state->cycles.load() >= kMaxMonitoringCycles) {
    log::print("Monitoring cycle skipped: {} cycles still running", kMaxMonitoringCycles);
    return;
  }
  ++state->cycles;
  try {
    std::thread([run = hooks.performMonitoring, state, errorFormat] {
      if (Status s = run(); !s) log::line(fmt::format(fmt::runtime(errorFormat), s.error().message()));
      --state->cycles;
    }).detach();
  } catch (const std::system_error& e) {
    --state->cycles;
    log::print("Failed to start monitoring task: {}", e.what());
  }
}

// The longest a heartbeat may block the loop: the public-IP lookup and the webhook POST, each
// bounded by the heartbeat's request time-out, and some slack.
constexpr auto kHeartbeatBound = 2 * kHeartbeatRequestTimeout + std::chrono::seconds(10);

// A heartbeat on the loop thread, marked busy for the watchdog while it runs.
Status beat(const Config& config, std::string& lastIP, const HealthStatusReader& healthStatus, LoopLiveness* liveness) {
  if (liveness) {
    auto until = std::chrono::steady_clock::now() + kHeartbeatBound;
    liveness->busyUntil = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
  }
  Status s = performHeartbeat(config, lastIP, healthStatus);
  if (liveness) {
    liveness->busyUntil = 0;
    ++liveness->turns;
  }
  return s;
}

// The MCP server on a task of its own, after the lines that say where it starts.
void startMCPTask(const Config& config, const ServiceHooks& hooks) {
  log::print("Starting MCP server on port {}", config.MCP.Port);
  if (config.MCP.APIKey.empty() && config.MCP.Keys.empty())
    log::line("Warning: MCP API key is empty; /mcp/tools accepts unauthenticated requests");
  if (!hooks.startMCPServer) return;
  startTask("MCP server", [start = hooks.startMCPServer] {
    if (Status s = start(); !s) log::line(mcpServerErrorLine(s.error().message()));
  });
}

const char* signalDescription(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

// The first heartbeat, the tasks, then the heartbeat and monitoring ticks until `state->stop`.
void runLoop(const Config& config, HealthState& health, const ServiceHooks& hooks,
             const std::shared_ptr<LoopState>& state) {
  std::string lastIP;
  const HealthStatusReader healthStatus = [&health] { return std::string(toString(health.current())); };
  if (Status s = beat(config, lastIP, healthStatus, hooks.liveness); !s)
    log::print("Initial heartbeat failed: {}", escapeControl(s.error().message()));
  if (state->stopping()) return;

  const bool monitoring = config.Monitoring.Enabled && hooks.performMonitoring;
  if (config.Monitoring.Enabled) {
    log::print("Monitoring enabled with {} second interval", config.Monitoring.IntervalSeconds);
    if (monitoring) startMonitoringTask(hooks, state, "Initial monitoring failed: {}");
  }

  if (config.MCP.Enabled) startMCPTask(config, hooks);

  SteadyTime start = std::chrono::steady_clock::now();
  const std::chrono::seconds interval(config.IntervalSeconds);
  const std::chrono::milliseconds jitter =
      config.HeartbeatJitterSeconds > 0
          ? heartbeatJitterOffset(std::chrono::seconds(config.HeartbeatJitterSeconds), interval, std::random_device{}())
          : std::chrono::milliseconds(0);
  Ticker heartbeat(start + jitter, interval);
  std::optional<Ticker> monitor;
  if (monitoring) monitor.emplace(start, std::chrono::seconds(config.Monitoring.IntervalSeconds));

  log::print("LUMA service running with {} second heartbeat interval", config.IntervalSeconds);
  if (config.HeartbeatJitterSeconds > 0)
    log::print("Heartbeat jitter: periodic beats come {} after each interval", formatDuration(jitter));
  if (hooks.onRunning) hooks.onRunning();

  std::minstd_rand coin(static_cast<unsigned>(start.time_since_epoch().count()));
  for (;;) {
    {
      std::unique_lock lock(state->mu);
      SteadyTime wake = heartbeat.next();
      if (monitor && monitor->next() < wake) wake = monitor->next();
      // The watchdog wants a sign of life more often than the tickers give one.
      if (hooks.liveness && hooks.liveness->wakeEvery.count() > 0)
        wake = std::min(wake, std::chrono::steady_clock::now() + hooks.liveness->wakeEvery);
      if (state->wake.wait_until(lock, wake, [&] { return state->stop; })) return;
    }
    if (hooks.liveness) ++hooks.liveness->turns;
    SteadyTime now = std::chrono::steady_clock::now();
    bool beatDue = heartbeat.due(now);
    bool monitorDue = monitor && monitor->due(now);
    // Two sources ready at once: either may go first; the other stays due for the next turn.
    if (beatDue && monitorDue) (coin() & 1 ? beatDue : monitorDue) = false;
    if (monitorDue) {
      monitor->take(now);
      startMonitoringTask(hooks, state, "Monitoring error: {}");
    } else if (beatDue) {
      heartbeat.take(now);
      Status s = beat(config, lastIP, healthStatus, hooks.liveness);
      if (!s && !state->stopping()) log::print("Heartbeat error: {}", escapeControl(s.error().message()));
    }
  }
}

}  // namespace

bool LoopLiveness::busy() const {
  int64_t until = busyUntil.load();
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  return until != 0 && now.count() < until;
}

std::string mcpServerErrorLine(std::string_view message) { return "MCP server error: " + std::string(message); }

void blockShutdownSignals() {
  // A parent may have left SIGINT ignored (background jobs of a script): ignored signals are
  // discarded rather than queued, so restore the default before blocking them.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  sigset_t set = serviceSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

std::string configPathDefault() {
  const char* path = std::getenv("LUMA_CONFIG");
  if (path && *path) return path;
  return "/etc/luma/config.yaml";
}

void runService(const Config& config, HealthState& health, const ServiceHooks& hooks) {
  log::print("Starting LUMA {} (commit {}, channel {})", build::version, build::commit, build::channel);
  log::print("Server: {} (ID: {})", escapeControl(config.Server.Name), escapeControl(config.Server.ID));
  // The URL's credentials (user part, path token, query) stay out of the log.
  log::print("Heartbeat webhook: {}", redactedURL(config.HeartbeatWebhookURL));
  for (const std::string& note : hooks.startNotes) log::line(note);

  // The loop runs on a thread of its own so that this thread only waits for signals: a stop is
  // never held up by a heartbeat in flight.
  auto state = std::make_shared<LoopState>();
  try {
    std::thread([&config, &health, hooks, state] { runLoop(config, health, hooks, state); }).detach();
  } catch (const std::system_error& e) {
    log::print("Failed to start the service loop: {}", e.what());
    return;
  }

  sigset_t signals = serviceSignals();
  int received = 0;
  while (received == 0) {
    int sig = sigwaitinfo(&signals, nullptr);
    if (sig == SIGINT || sig == SIGTERM) {
      received = sig;
    } else if (sig == SIGHUP && hooks.onHangup.empty()) {
      log::line("Received signal: hangup. Ignored: there is nothing to reload");
    } else if (sig == SIGHUP) {
      log::line("Received signal: hangup. Reloading");
      for (const auto& reload : hooks.onHangup) reload();
    }
  }

  log::print("Received signal: {}. Shutting down gracefully...", signalDescription(received));
  {
    std::lock_guard lock(state->mu);
    state->stop = true;
  }
  state->wake.notify_all();
  if (hooks.onStop) hooks.onStop();
  abortHTTPTransfers();
  if (hooks.stopMCPServer) hooks.stopMCPServer();
  process::stopPrograms();
}

}  // namespace luma
