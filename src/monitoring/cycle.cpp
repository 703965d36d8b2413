#include "monitoring/cycle.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/webhook.h"
#include "monitoring/metrics.h"
#include "monitoring/thresholds.h"

namespace luma {

HTTPLimits alertWebhookLimits() {
  HTTPLimits limits;
  limits.connectTimeout = std::chrono::seconds(10);
  limits.totalTimeout = std::chrono::seconds(30);
  return limits;
}

Status sendWebhook(const std::string& url, const Alert& alert) {
  if (url.empty()) return Error("webhook URL not configured");
  Result<std::string> body = json::write(toJSON(alert));
  if (!body) return wrap("failed to marshal alert", body.error());
  return postJSON(url, *body, alertWebhookLimits(), "webhook");
}

Status Monitor::performMonitoring() {
  if (!config_.Monitoring.Enabled) return {};
  log::print("Collecting system metrics for server: {} (ID: {})", escapeControl(config_.Server.Name),
             escapeControl(config_.Server.ID));

  Result<SystemMetrics> collected =
      collectSystemMetrics(config_, [this] { return network_.collectNetworkStats(); }, source_, clock_);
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

  ThresholdContext ctx{config_, source_, clock_, network_};
  std::vector<Alert> alerts = checkThresholds(m, ctx);
  health_.updateHealthStatus(!alerts.empty());

  const std::string& url = config_.Monitoring.WebhookURL;
  for (const Alert& alert : alerts) {
    log::print("ALERT: {}", alert.Message);
    if (url.empty()) {
      log::line("No webhook URL configured, alert not sent");
      continue;
    }
    if (Status sent = sendWebhook(url, alert); !sent)
      log::print("Failed to send webhook for {}: {}", alert.MetricName, escapeControl(sent.error().message()));
    else
      log::print("Webhook sent successfully for {} alert", alert.MetricName);
  }
  if (alerts.empty()) log::line("All metrics within thresholds");
  return {};
}

}  // namespace luma
