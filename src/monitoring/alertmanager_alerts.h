// Alerts as an Alertmanager's v2 API takes them, and the record of which ones are firing.
//
// A confirmed alert becomes one engine alert: label alertname from the alert type
// ("threshold_exceeded", "traffic_anomaly"), instance (the server id), server_name (left out when
// empty), metric ("cpu_usage", ...), severity ("critical" for a threshold, "warning" for traffic);
// annotations summary (the message), current_value and threshold; startsAt from the alert.
//
// FiringAlerts keeps one engine alert per metric while its breach holds, so that every cycle can
// send it again (with endsAt a little beyond the next cycle, so that the engine never ends it by
// silence), and sends it one last time with endsAt set to the cycle's time once a later cycle
// finds the breach over. The record holds at most one alert per metric name. Thread-safe:
// overlapping cycles may update it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "monitoring/alert.h"

namespace luma {

struct AlertmanagerAlert {
  std::map<std::string, std::string> Labels;  // written sorted by name
  std::map<std::string, std::string> Annotations;
  std::chrono::system_clock::time_point StartsAt;
  std::chrono::system_clock::time_point EndsAt;

  bool operator==(const AlertmanagerAlert&) const = default;
};

// The engine alert for a confirmed alert; EndsAt is left at the epoch for the caller to set.
AlertmanagerAlert alertmanagerAlert(const Alert& alert);

// {"labels": {...}, "annotations": {...}, "startsAt": RFC 3339 UTC, "endsAt": RFC 3339 UTC}.
boost::json::value toJSON(const AlertmanagerAlert& alert);

// The body of one POST to /api/v2/alerts: a JSON array of the alerts.
std::string alertmanagerBody(const std::vector<AlertmanagerAlert>& alerts);

// More firing alerts than this are not tracked (there is one per monitored metric; the bound
// only keeps a fault from growing the record).
inline constexpr size_t kMaxFiringAlerts = 16;

class FiringAlerts {
 public:
  // Whether the breach of a metric ("cpu_usage", "network_traffic", ...) still holds in the
  // cycle's sample.
  using BreachHolds = std::function<bool(const std::string& metricName)>;

  // One cycle at `now`: each confirmed alert starts firing (or refreshes the one firing for its
  // metric, which keeps its startsAt); each firing alert whose metric has no confirmed alert in
  // this cycle stays firing while `holds` says so, and is resolved otherwise. Returns what to
  // send: every firing alert with EndsAt = now + `validFor`, then every alert resolved in this
  // cycle with EndsAt = now (the resolved ones are forgotten). Empty when nothing fires or ended.
  std::vector<AlertmanagerAlert> update(const std::vector<Alert>& confirmed, const BreachHolds& holds,
                                        std::chrono::system_clock::time_point now,
                                        std::chrono::system_clock::duration validFor);

  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, AlertmanagerAlert> firing_;  // by metric name
};

}  // namespace luma
