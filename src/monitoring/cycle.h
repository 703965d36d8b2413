// The monitoring cycle: one sample, its log line, the threshold and network checks, the health
// status, the alerts firing and resolved queued for the Alertmanager instances (when set), then
// every alert logged and posted to the monitoring webhook.
//
// A Monitor is created once by the service and shared by every cycle; cycles may overlap. It
// holds only references to state that guards itself (health, network monitor).
#pragma once

#include "config/config.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/time.h"
#include "monitoring/health_status.h"
#include "host/metrics_source.h"
#include "monitoring/alert.h"
#include "monitoring/alert_delivery.h"
#include "monitoring/alertmanager_alerts.h"
#include "monitoring/alertmanager_sink.h"
#include "monitoring/network.h"

namespace luma {

class Monitor {
 public:
  Monitor(const Config& config, HealthState& health, NetworkMonitor& network,
          host::MetricsSource& source = host::liveMetrics(), Clock& clock = systemClock())
      : config_(config), health_(health), network_(network), source_(source), clock_(clock) {}

  // One cycle. Fails only when the sample cannot be taken ("failed to collect metrics: ...").
  Status performMonitoring();

  // Alerts go through `sender` (which must outlive the monitor) from now on, with its retries;
  // without one, each alert is posted once.
  void setAlertSender(AlertSender* sender) { sender_ = sender; }

  // From now on each cycle hands `sink` (which must outlive the monitor) every alert firing,
  // again while its breach holds in the cycle's sample, and once more resolved when it no longer
  // does (FiringAlerts). Null: none.
  void setAlertmanager(AlertmanagerSink* sink) { alertmanager_ = sink; }

 private:
  const Config& config_;
  HealthState& health_;
  NetworkMonitor& network_;
  host::MetricsSource& source_;
  Clock& clock_;
  AlertSender* sender_ = nullptr;
  AlertSender once_{0};
  AlertmanagerSink* alertmanager_ = nullptr;
  FiringAlerts firing_;

  void updateAlertmanager(const SystemMetrics& sample, const std::vector<Alert>& alerts);
};

}  // namespace luma
