// The monitoring cycle: one sample, its log line, the threshold and network checks, the health
// status, then every alert logged and posted to the monitoring webhook.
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
#include "monitoring/network.h"

namespace luma {

// Each alert POST (alert_delivery's attempts): 10 s to connect, 30 s in all.
HTTPLimits alertWebhookLimits();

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

 private:
  const Config& config_;
  HealthState& health_;
  NetworkMonitor& network_;
  host::MetricsSource& source_;
  Clock& clock_;
  AlertSender* sender_ = nullptr;
  AlertSender once_{0};
};

}  // namespace luma
