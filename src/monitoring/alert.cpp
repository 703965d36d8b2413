/*
 * Builds alerts, writes them as JSON and tallies their outcomes. alertFor fills in what the sample
 * knows, the caller adds the values and the message, and toJSON turns the result into the
 * webhook's body. countAlert is separate and needs only the metric name and the result.
 */
#include "monitoring/alert.h"

#include "base/json.h"
#include "base/telemetry.h"
#include "base/time.h"

namespace luma {

std::string_view toString(AlertType type) {
  switch (type) {
    case AlertType::ThresholdExceeded:
      return "threshold_exceeded";
    case AlertType::TrafficAnomaly:
      return "traffic_anomaly";
  }
  return "unknown";
}

std::string_view toString(AlertResult result) {
  switch (result) {
    case AlertResult::Sent:
      return "sent";
    case AlertResult::Failed:
      return "failed";
    case AlertResult::Unsent:
      return "unsent";
  }
  return "unknown";
}

// Each distinct metricName and result pair is a series of its own, so the names should come from a
// small fixed set.
void countAlert(const std::string& metricName, AlertResult result) {
  telemetry::registry().add(telemetry::kAlerts, {metricName, toString(result)});
}

Alert alertFor(const SystemMetrics& sample, AlertType type, std::string metricName) {
  Alert alert;
  alert.ServerID = sample.ServerID;
  alert.ServerName = sample.ServerName;
  alert.Timestamp = sample.Timestamp;
  alert.TimestampZone = sample.TimestampZone;
  alert.Type = type;
  alert.MetricName = std::move(metricName);
  alert.Verified = true;
  return alert;
}

// Boost.JSON objects keep insertion order, so the order of these assignments is the order of the
// keys in the body.
boost::json::value toJSON(const Alert& a) {
  json::object o;
  o["server_id"] = a.ServerID;
  o["server_name"] = a.ServerName;
  o["timestamp"] = formatRFC3339Nano(a.Timestamp, a.TimestampZone);
  o["alert_type"] = toString(a.Type);
  o["metric_name"] = a.MetricName;
  o["current_value"] = a.CurrentValue;
  o["threshold"] = a.Threshold;
  o["message"] = a.Message;
  if (!a.Details.is_null()) o["details"] = a.Details;
  o["verified"] = a.Verified;
  if (!a.Samples.empty()) {
    json::array samples;
    for (double s : a.Samples) samples.push_back(s);
    o["samples"] = std::move(samples);
  }
  return o;
}

}  // namespace luma
