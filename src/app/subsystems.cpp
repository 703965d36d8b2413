/*
 * Builds the service's parts in dependency order and ties them to the service loop through
 * callbacks. The constructor moves the access policy and certificates out of the start checks into
 * the MCP server, and lends parts such as the health state and the network monitor to others by
 * reference or pointer. hooks() then wraps the parts in functions that the loop calls when it
 * runs, stops or gets a SIGHUP. Those functions capture this object or its parts, so it must
 * outlive the loop.
 */
#include "app/subsystems.h"

#include <chrono>

#include "app/notify.h"
#include "app/watchdog_probes.h"
#include "base/format.h"
#include "base/log.h"
#include "host/metrics_source.h"
#include "http/tls.h"
#include "mcp/policy/audit_log.h"

namespace luma {
namespace {

// Moves `access` and `tls` out of `checked`, so nothing may read them there afterwards. With MCP
// disabled it returns null and leaves `checked` untouched.
std::unique_ptr<MCPRunner> mcpRunner(const Config& config, StartChecked& checked, DeployJobManager& deployJobs,
                                     NetworkMonitor& network) {
  if (!config.MCP.Enabled) return nullptr;
  return std::make_unique<MCPRunner>(MCPServer(config, {.deployJobs = deployJobs,
                                                        .network = &network,
                                                        .access = std::move(checked.access),
                                                        .tls = std::move(checked.tls),
                                                        .auditLog = std::make_shared<AuditLog>(config.MCP.AuditLog)}));
}

MetricsSources metricsSources(HealthState& health, const MCPRunner* mcp) {
  MetricsSources sources;
  sources.startTime = std::chrono::system_clock::now();
  sources.health = &health;
  // Without an MCP runner the connection source stays empty; otherwise the lambda keeps the bare
  // pointer, so the runner must outlive the metrics listener.
  if (mcp) sources.mcpConnections = [mcp] { return mcp->connectionCount(); };
  return sources;
}

// Null when monitoring is off or no URL is configured; callers test for that.
std::unique_ptr<AlertmanagerSink> alertmanagerSink(const Config& config) {
  const AlertmanagerConfig& am = config.Monitoring.Alertmanager;
  if (!config.Monitoring.Enabled || am.URLs.empty()) return nullptr;
  return std::make_unique<AlertmanagerSink>(am.URLs, am.BearerToken, config.Monitoring.WebhookRetries);
}

}  // namespace

// Members are built in the order the class declares them, not the order written here: deployJobs_
// and network_ must precede mcp_, mcp_ must precede metrics_ and watchdog_, and loopLiveness_ must
// precede watchdog_.
Subsystems::Subsystems(const Config& config, StartChecked checked, std::vector<std::string> startNotes)
    : config_(config),
      startNotes_(std::move(startNotes)),
      network_(host::liveMetrics(), systemClock()),
      monitor_(config, health_, network_),
      alertSender_(config.Monitoring.WebhookRetries),
      alertmanager_(alertmanagerSink(config)),
      mcp_(mcpRunner(config, checked, deployJobs_, network_)),
      metrics_(metricsSources(health_, mcp_.get())),
      watchdog_(serviceWatchdog(loopLiveness_, mcp_.get())) {
  monitor_.setAlertSender(&alertSender_);
  monitor_.setAlertmanager(alertmanager_.get());
  // Logged after the start banner, which stays the service's first line.
  if (watchdog_) startNotes_.push_back(watchdogStartNote(*watchdog_));
}

ServiceHooks Subsystems::hooks() {
  ServiceHooks hooks;
  hooks.startNotes = startNotes_;
  hooks.performMonitoring = [this] { return monitor_.performMonitoring(); };
  // Without MCP both functions stay empty, which the service loop takes as an absent server.
  if (mcp_) {
    hooks.startMCPServer = [this] { return mcp_->run(); };
    hooks.stopMCPServer = [this] { mcp_->stop(); };
  }
  hooks.onRunning = [this] { onRunning(); };
  hooks.onStop = [this] { onStop(); };
  hooks.onHangup = hangupHooks();
  // Without a watchdog the pointer stays null, and the loop then records no signs of life and
  // wakes just for its ticks.
  if (watchdog_) hooks.liveness = &loopLiveness_;
  return hooks;
}

// The MCP server is not touched here, since it ends through the stopMCPServer hook.
void Subsystems::stop() { metrics_.stop(); }

// Under systemd (Type=notify) the start counts as done once the loop runs.
void Subsystems::onRunning() {
  if (config_.Metrics.Enabled) metrics_.start(config_);
  if (Status s = notifyServiceManager("READY=1"); !s)
    log::print("Failed to notify systemd: {}", escapeControl(s.error().message()));
  // Starts after the readiness message has been tried, and also when sending it failed.
  if (watchdog_) watchdog_->start();
}

void Subsystems::onStop() {
  if (size_t dropped = alertSender_.dropPending(); dropped > 0)
    log::print("Dropped {} pending alert webhook {}", dropped, dropped == 1 ? "retry" : "retries");
  if (alertmanager_) {
    if (size_t dropped = alertmanager_->dropPending(); dropped > 0)
      log::print("Dropped {} pending Alertmanager {}", dropped, dropped == 1 ? "batch" : "batches");
  }
}

std::vector<std::function<void()>> Subsystems::hangupHooks() const {
  std::vector<std::function<void()>> hooks;
  // An empty list makes the loop log SIGHUP and ignore it.
  if (!mcp_) return hooks;
  // logrotate moves the audit file and sends SIGHUP: write on in a new file at the same path.
  if (!config_.MCP.AuditLog.empty()) hooks.push_back([audit = mcp_->server().auditLog] { audit->reopen(); });
  // New connections take the new pair; open ones keep theirs.
  if (std::shared_ptr<TLSCredentials> tls = mcp_->server().tls) {
    // The hook shares ownership of the credentials with the server, so a reload acts on the same
    // object the server holds. A failure is logged and goes no further, so the service runs on.
    hooks.push_back([tls] {
      if (Status s = tls->reload(); !s) {
        log::print("TLS reload failed, keeping the previous certificate: {}", escapeControl(s.error().message()));
      } else {
        log::print("TLS certificate reloaded: {}", escapeControl(tls->describe()));
      }
    });
  }
  return hooks;
}

}  // namespace luma
