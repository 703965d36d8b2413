#include "monitoring/cycle.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/telemetry.h"
#include "monitoring/metrics.h"
#include "monitoring/thresholds.h"

namespace luma {

namespace {

// The sample, for the metrics endpoint: what this cycle measured, nothing read again.
void publishSample(const SystemMetrics& m, bool network) {
  telemetry::Registry& r = telemetry::registry();
  r.set(telemetry::kCPUUsage, {}, m.CPUPercent);
  r.set(telemetry::kMemoryUsage, {}, m.MemoryPercent);
  r.set(telemetry::kDiskUsage, {}, m.DiskPercent);
  r.set(telemetry::kSwapUsage, {}, m.SwapPercent);
  if (network) {  // the rates exist only while network monitoring runs
    r.set(telemetry::kNetworkReceive, {}, m.NetworkInKBps);
    r.set(telemetry::kNetworkTransmit, {}, m.NetworkOutKBps);
  }
  r.set(telemetry::kLastSample, {}, telemetry::unixSeconds(m.Timestamp));
}

}  // namespace

Status Monitor::performMonitoring() {
  if (!config_.Monitoring.Enabled) return {};
  log::print("Collecting system metrics for server: {} (ID: {})", escapeControl(config_.Server.Name),
             escapeControl(config_.Server.ID));

  Result<SystemMetrics> collected = collectSystemMetrics(
      config_, [this] { return network_.collectNetworkStats(); }, source_, clock_);
  if (!collected) return wrap("failed to collect metrics", collected.error());
  const SystemMetrics& m = *collected;

  std::string line = fmt::format(
      "CPU: {:.2f}%, Memory: {:.2f}% ({:.2f}/{:.2f} GB), Disk: {:.2f}% ({:.2f}/{:.2f} GB), Swap: {:.2f}% "
      "({:.2f}/{:.2f} GB)",
      m.CPUPercent, m.MemoryPercent, m.MemoryUsedGB, m.MemoryTotalGB, m.DiskPercent, m.DiskUsedGB, m.DiskTotalGB,
      m.SwapPercent, m.SwapUsedGB, m.SwapTotalGB);
  if (config_.Monitoring.Network.Enabled && m.NetworkInKBps > 0)
    line += fmt::format(", Network: \u2193{:.2f} KB/s \u2191{:.2f} KB/s", m.NetworkInKBps, m.NetworkOutKBps);
  log::line(line);
  publishSample(m, config_.Monitoring.Network.Enabled);

  ThresholdContext ctx{config_, source_, clock_, network_};
  std::vector<Alert> alerts = checkThresholds(m, ctx);
  health_.updateHealthStatus(!alerts.empty());
  if (alertmanager_) updateAlertmanager(m, alerts);

  const std::string& url = config_.Monitoring.WebhookURL;
  for (const Alert& alert : alerts) {
    log::print("ALERT: {}", alert.Message);
    if (url.empty()) {
      log::line("No webhook URL configured, alert not sent");
      countAlert(alert.MetricName, AlertResult::Unsent);
      continue;
    }
    Result<std::string> body = json::write(toJSON(alert));
    if (!body) {
      log::print("Failed to send webhook for {}: failed to marshal alert: {}", alert.MetricName,
                 escapeControl(body.error().message()));
      countAlert(alert.MetricName, AlertResult::Failed);
      continue;
    }
    // The first attempt runs here; retries run later on the sender's task.
    (sender_ ? *sender_ : once_).send(alert.MetricName, url, std::move(*body));
  }
  if (alerts.empty()) log::line("All metrics within thresholds");
  return {};
}

void Monitor::updateAlertmanager(const SystemMetrics& sample, const std::vector<Alert>& alerts) {
  auto holds = [&](const std::string& metricName) {
    if (std::optional<bool> breached = thresholdBreached(metricName, sample, config_)) return *breached;
    return network_.snapshot().inDeviation;  // network_traffic: the deviation goes on
  };
  // Valid past the next cycle, and the one after should that be skipped: the engine keeps the
  // alert firing while luma re-sends it, and ends it by itself only when luma has gone silent.
  auto validFor = 3 * std::chrono::seconds(config_.Monitoring.IntervalSeconds) + std::chrono::minutes(1);
  std::vector<AlertmanagerAlert> batch = firing_.update(alerts, holds, sample.Timestamp, validFor);
  if (!batch.empty()) alertmanager_->send(alertmanagerBody(batch), batch.size());
}

}  // namespace luma
