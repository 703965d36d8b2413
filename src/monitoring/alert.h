// One alert as posted to the monitoring webhook, and its JSON form.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "monitoring/metrics.h"

namespace luma {

struct Alert {
  std::string ServerID;
  std::string ServerName;
  std::chrono::system_clock::time_point Timestamp;  // the cycle's sample time
  const date::time_zone* TimestampZone = nullptr;   // written with this zone's offset; UTC when null
  std::string AlertType;                            // "threshold_exceeded" or "traffic_anomaly"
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
Alert alertFor(const SystemMetrics& sample, std::string alertType, std::string metricName);

// Keys in field order: server_id, server_name, timestamp, alert_type, metric_name, current_value,
// threshold, message, [details], verified, [samples].
boost::json::value toJSON(const Alert& alert);

}  // namespace luma
