#include "app/main_entry.h"

#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/build_info.h"
#include "config/config.h"
#include "app/check_config.h"
#include "app/configure.h"
#include "app/start_checks.h"
#include "app/notify.h"
#include "app/service.h"
#include "app/watchdog.h"
#include "base/allocator.h"
#include "base/file_limit.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "monitoring/health_status.h"
#include "host/metrics_source.h"
#include "mcp/access_policy.h"
#include "mcp/audit_log.h"
#include "mcp/mcp_server.h"
#include "metrics/metrics_listener.h"
#include "http/tls.h"
#include "monitoring/cycle.h"
#include "monitoring/network.h"
#include "tools/deploy_jobs.h"

namespace luma {
namespace {

void printVersion() {
  std::string text = fmt::format("luma {}\ncommit:  {}\nchannel: {}\nbuilt:   {}\n", build::version, build::commit,
                                 build::channel, build::date);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int mainEntry(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && args[0] == "version") {
    printVersion();
    return 0;
  }
  if (!args.empty() && args[0] == "check-config") {
    return checkConfigWith(std::vector<std::string>(args.begin() + 1, args.end()), stdout, stderr);
  }
  if (!args.empty() && args[0] == "configure") {
    runConfigure(std::vector<std::string>(args.begin() + 1, args.end()));
    return 0;
  }

  FlagSet flags("luma");
  std::string* configPath = flags.stringFlag("config", configPathDefault(), "path to config.yaml");
  bool* version = flags.boolFlag("version", false, "print version and exit");
  flags.parseOrExit(args);
  if (*version) {
    printVersion();
    return 0;
  }

  blockShutdownSignals();
  returnLargeBlocksWhenFreed();
  Result<Config> loaded = loadConfig(*configPath);
  if (!loaded) {
    log::print("Failed to load configuration: {}", escapeControl(loaded.error().message()));
    return 1;
  }
  const Config& config = *loaded;
  // What else the service checks only at start: a problem that stops it ends here, as a file that
  // cannot be loaded does; the others are logged where they happen.
  for (const StartProblem& problem : checkAtStart(config)) {
    if (!problem.stopsService) continue;
    log::line(problem.line);
    return 1;
  }

  // The MCP port's certificate pair, checked before anything starts.
  std::shared_ptr<TLSCredentials> tls;
  if (config.MCP.Enabled) {
    Result<std::shared_ptr<const TLSContext>> context = loadTLSContext(config.MCP.TLS);
    if (!context) {
      log::print("Failed to set up TLS: {}", escapeControl(context.error().message()));
      return 1;
    }
    if (*context) tls = std::make_shared<TLSCredentials>(tlsFiles(config.MCP.TLS), std::move(*context));
  }

  // Logged after the start banner, which stays the first line of the service's log.
  std::vector<std::string> startNotes;
  if (std::optional<std::string> warning = configPermissionWarning(*configPath, config))
    startNotes.push_back(std::move(*warning));
  // Every connection, pipe and webhook takes a descriptor: use what the hard limit allows.
  if (Result<uint64_t> files = raiseOpenFileLimit()) {
    startNotes.push_back(
        fmt::format("Open file limit: {}", *files == 0 ? std::string("unlimited") : std::to_string(*files)));
  } else {
    startNotes.push_back(fmt::format("Warning: cannot raise the open file limit: {}", files.error().message()));
  }

  const auto startTime = std::chrono::system_clock::now();
  HealthState health;
  NetworkMonitor network(host::liveMetrics(), systemClock());
  Monitor monitor(config, health, network);
  // Alert retries run on the sender's own task; the stop drops what still waits.
  AlertSender alertSender(config.Monitoring.WebhookRetries);
  monitor.setAlertSender(&alertSender);
  DeployJobManager deployJobs;
  MCPServer mcp = NewMCPServer(config, deployJobs, &network);
  mcp.tls = tls;
  ServiceParts parts;
  parts.startNotes = std::move(startNotes);
  // logrotate moves the audit file and sends SIGHUP: write on in a new file at the same path.
  if (config.MCP.Enabled && !config.MCP.AuditLog.empty()) parts.onHangup.push_back([audit = mcp.auditLog] { audit->reopen(); });
  if (tls) {
    // New connections take the new pair; open ones keep theirs.
    parts.onHangup.push_back([tls] {
      if (Status s = tls->reload(); !s) {
        log::print("TLS reload failed, keeping the previous certificate: {}", escapeControl(s.error().message()));
      } else {
        log::print("TLS certificate reloaded: {}", escapeControl(tls->describe()));
      }
    });
  }
  parts.performMonitoring = [&monitor] { return monitor.performMonitoring(); };
  // The serving server, kept where the stop can reach it.
  std::mutex mcpMutex;
  std::unique_ptr<ServingMCPServer> serving;
  bool stopping = false;
  parts.startMCPServer = [&]() -> Status {
    Result<std::unique_ptr<ServingMCPServer>> listening = mcp.listen();
    if (!listening) return listening.error();
    ServingMCPServer* server = nullptr;
    {
      std::lock_guard lock(mcpMutex);
      if (stopping) return {};
      serving = std::move(*listening);
      server = serving.get();
    }
    Status served = server->serve();
    std::lock_guard lock(mcpMutex);
    return stopping ? Status() : served;
  };
  parts.stopMCPServer = [&] {
    std::lock_guard lock(mcpMutex);
    stopping = true;
    if (serving) serving->stop();
  };
  parts.onStop = [&alertSender] {
    if (size_t dropped = alertSender.dropPending(); dropped > 0)
      log::print("Dropped {} pending alert webhook {}", dropped, dropped == 1 ? "retry" : "retries");
  };
  MetricsSources metricsSources;
  metricsSources.startTime = startTime;
  metricsSources.health = &health;
  if (config.MCP.Enabled) {
    metricsSources.mcpConnections = [&]() -> size_t {
      std::lock_guard lock(mcpMutex);
      return serving ? serving->connectionCount() : 0;
    };
  }
  MetricsListener metrics(std::move(metricsSources));

  // Under a service manager's watchdog: keep-alives every half of its period, while the service
  // loop turns (it wakes at least every quarter period) and the MCP I/O thread runs what is
  // posted to it.
  LoopLiveness loopLiveness;
  std::unique_ptr<Watchdog> watchdog;
  if (std::optional<std::chrono::microseconds> timeout = watchdogTimeoutFromEnvironment()) {
    const std::chrono::microseconds period = *timeout / 2;
    loopLiveness.wakeEvery = std::max(std::chrono::milliseconds(1),
                                      std::chrono::duration_cast<std::chrono::milliseconds>(period / 2));
    parts.liveness = &loopLiveness;
    std::vector<Watchdog::Part> watched;
    watched.push_back({"the service loop", [&loopLiveness, moved = counterMoved(loopLiveness.turns)] {
                         return moved() || loopLiveness.busy();
                       }});
    if (config.MCP.Enabled) {
      auto ioTurns = std::make_shared<std::atomic<uint64_t>>(0);
      watched.push_back({"the MCP I/O thread", [&, ioTurns, seen = std::optional<uint64_t>()]() mutable {
                           std::lock_guard lock(mcpMutex);
                           if (!serving) return true;  // not listening: there is no I/O thread to hang
                           uint64_t now = ioTurns->load();
                           bool ran = !seen || *seen != now;  // the probe posted last round has run
                           seen = now;
                           serving->post([ioTurns] { ++*ioTurns; });
                           return ran;
                         }});
    }
    watchdog = std::make_unique<Watchdog>(period, std::move(watched));
    log::print("Watchdog: keep-alive every {} while the service answers", formatDuration(period));
  }

  // Under systemd (Type=notify) the start counts as done once the loop runs.
  parts.onRunning = [&config, &metrics, &watchdog] {
    if (config.Metrics.Enabled) metrics.start(config);
    if (Status s = notifyServiceManager("READY=1"); !s)
      log::print("Failed to notify systemd: {}", escapeControl(s.error().message()));
    if (watchdog) watchdog->start();
  };
  runService(config, health, parts);
  metrics.stop();

  // Monitoring cycles, MCP requests and deploy jobs may still run: end the process here rather
  // than run static destructors under them.
  std::fflush(stdout);
  log::flush(std::chrono::seconds(2));
  _exit(0);
}

}  // namespace luma
