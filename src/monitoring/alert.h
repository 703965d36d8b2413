// One alert as posted to the monitoring webhook, and its JSON form.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "monitoring/metrics.h"

namespace luma {

// What an alert is about, as its JSON's "alert_type" names it.
enum class AlertType {
  ThresholdExceeded,  // "threshold_exceeded": a usage above its threshold, verified
  TrafficAnomaly,     // "traffic_anomaly": network traffic away from its baseline for long enough
};
std::string_view toString(AlertType type);

// What became of an alert, as the metrics' "result" label names it.
enum class AlertResult {
  Sent,    // "sent": the webhook took it
  Failed,  // "failed": given up (after its retries, if any)
  Unsent,  // "unsent": no webhook URL configured
};
std::string_view toString(AlertResult result);

// Counts one alert's result in the metrics (luma_alerts_total{metric,result}).
void countAlert(const std::string& metricName, AlertResult result);

struct Alert {
  std::string ServerID;
  std::string ServerName;
  std::chrono::system_clock::time_point Timestamp;  // the cycle's sample time
  const date::time_zone* TimestampZone = nullptr;   // written with this zone's offset; UTC when null
  AlertType Type = AlertType::ThresholdExceeded;
  std::string MetricName;
  double CurrentValue = 0;
  double Threshold = 0;
  std::string Message;
  boost::json::value Details;  // the details record, already in JSON form; null: left out
  bool Verified = true;
  std::vector<double> Samples;  // left out when empty
};

// A verified alert about one cycle's sample: server id and name, time and zone come from the
// sample; the value, threshold, message and details are the caller's to fill.
Alert alertFor(const SystemMetrics& sample, AlertType type, std::string metricName);

// Keys in field order: server_id, server_name, timestamp, alert_type, metric_name, current_value,
// threshold, message, [details], verified, [samples].
boost::json::value toJSON(const Alert& alert);

}  // namespace luma
