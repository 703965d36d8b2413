// Everything the service runs, built from the checked configuration, and the hooks through which
// the service loop drives it: the health state, the monitoring and its alert sender, the deploy
// jobs, the MCP runner (with mcp.enabled), the metrics listener and the watchdog (under a
// service manager's watchdog).
//
// Built once in the service's start and kept until the process exits: the hooks and the loop
// refer to it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/mcp_runner.h"
#include "app/service.h"
#include "app/start_checks.h"
#include "app/watchdog.h"
#include "config/config.h"
#include "metrics/metrics_listener.h"
#include "monitoring/alert_delivery.h"
#include "monitoring/alertmanager_sink.h"
#include "monitoring/cycle.h"
#include "monitoring/health_status.h"
#include "monitoring/network.h"
#include "tools/deploy_jobs.h"

namespace luma {

class Subsystems {
 public:
  // `checked` is checkAtStart(config) without a problem that stops the service; `startNotes`
  // are logged right after the start banner.
  Subsystems(const Config& config, StartChecked checked, std::vector<std::string> startNotes);
  Subsystems(const Subsystems&) = delete;
  Subsystems& operator=(const Subsystems&) = delete;

  HealthState& health() { return health_; }
  // The hooks of runService; they refer to this object.
  ServiceHooks hooks();
  // After runService: closes the listeners that the loop's stop does not reach.
  void stop();

 private:
  // Called once the loop runs: the metrics listener, "READY=1" and the watchdog.
  void onRunning();
  // Called at the stop: alert retries and Alertmanager batches still waiting are dropped (and
  // counted in the log).
  void onStop();
  // The reloads of SIGHUP: the audit file (logrotate moved it) and the certificate pair.
  std::vector<std::function<void()>> hangupHooks() const;

  const Config& config_;
  std::vector<std::string> startNotes_;
  HealthState health_;
  NetworkMonitor network_;
  Monitor monitor_;
  // Alert retries run on the sender's own task; the stop drops what still waits.
  AlertSender alertSender_;
  // Alerts for the Alertmanager instances, each on a task of its own; null: none configured.
  std::unique_ptr<AlertmanagerSink> alertmanager_;
  DeployJobManager deployJobs_;
  std::unique_ptr<MCPRunner> mcp_;  // null: mcp.enabled is off
  MetricsListener metrics_;
  LoopLiveness loopLiveness_;
  std::unique_ptr<Watchdog> watchdog_;  // null: no service manager's watchdog
};

}  // namespace luma
