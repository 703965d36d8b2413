#include "monitoring/alert.h"

#include "base/json.h"
#include "base/time.h"

namespace luma {

Alert alertFor(const SystemMetrics& sample, std::string alertType, std::string metricName) {
  Alert alert;
  alert.ServerID = sample.ServerID;
  alert.ServerName = sample.ServerName;
  alert.Timestamp = sample.Timestamp;
  alert.TimestampZone = sample.TimestampZone;
  alert.AlertType = std::move(alertType);
  alert.MetricName = std::move(metricName);
  alert.Verified = true;
  return alert;
}

boost::json::value toJSON(const Alert& a) {
  json::object o;
  o["server_id"] = a.ServerID;
  o["server_name"] = a.ServerName;
  o["timestamp"] = formatRFC3339Nano(a.Timestamp, a.TimestampZone);
  o["alert_type"] = a.AlertType;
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
