/*
 * Turns confirmed alerts into label and annotation maps, remembers one per metric while its breach
 * lasts, and renders a batch as a JSON array. FiringAlerts::update converts each confirmed alert
 * with alertmanagerAlert, merges it into the record under a mutex, then sweeps the record to
 * decide which alerts go on and which end. What it returns is the caller's own vector, so
 * alertmanagerBody can render it without the lock.
 */
#include "monitoring/alertmanager_alerts.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/time.h"

namespace luma {
namespace {

json::object textMap(const std::map<std::string, std::string>& entries) {
  json::object o;
  for (const auto& [name, value] : entries) o[name] = value;
  return o;
}

}  // namespace

AlertmanagerAlert alertmanagerAlert(const Alert& alert) {
  AlertmanagerAlert out;
  out.Labels["alertname"] = std::string(toString(alert.Type));
  out.Labels["instance"] = alert.ServerID;
  // The engine treats an empty label as absent; leaving it out keeps the fingerprint the same.
  if (!alert.ServerName.empty()) out.Labels["server_name"] = alert.ServerName;
  out.Labels["metric"] = alert.MetricName;
  out.Labels["severity"] = alert.Type == AlertType::ThresholdExceeded ? "critical" : "warning";
  out.Annotations["summary"] = alert.Message;
  // The measured value stays out of the labels: Alertmanager identifies an alert by its labels, so
  // a changing one would start a new alert each cycle.
  out.Annotations["current_value"] = fmt::format("{:.2f}", alert.CurrentValue);
  out.Annotations["threshold"] = fmt::format("{:.2f}", alert.Threshold);
  out.StartsAt = alert.Timestamp;
  return out;
}

boost::json::value toJSON(const AlertmanagerAlert& a) {
  json::object o;
  o["labels"] = textMap(a.Labels);
  o["annotations"] = textMap(a.Annotations);
  o["startsAt"] = formatRFC3339Nano(a.StartsAt);
  o["endsAt"] = formatRFC3339Nano(a.EndsAt);
  return o;
}

std::string alertmanagerBody(const std::vector<AlertmanagerAlert>& alerts) {
  json::array list;
  for (const AlertmanagerAlert& a : alerts) list.push_back(toJSON(a));
  return json::writeTrusted(list);
}

std::vector<AlertmanagerAlert> FiringAlerts::update(const std::vector<Alert>& confirmed, const BreachHolds& holds,
                                                    std::chrono::system_clock::time_point now,
                                                    std::chrono::system_clock::duration validFor) {
  // Held for the whole call, including each call of holds, so holds must not call back into this
  // object.
  std::lock_guard lock(mu_);
  // Metrics confirmed in this call. The sweep checks this first, so holds is asked only about the
  // others.
  std::map<std::string, bool> fresh;
  for (const Alert& alert : confirmed) {
    AlertmanagerAlert next = alertmanagerAlert(alert);
    auto it = firing_.find(alert.MetricName);
    if (it != firing_.end()) {
      next.StartsAt = it->second.StartsAt;  // the same breach goes on
      it->second = std::move(next);
    } else if (firing_.size() < kMaxFiringAlerts) {
      firing_.emplace(alert.MetricName, std::move(next));
    } else {
      // Entries are freed only by the sweep after this loop, so a full record turns a new metric
      // away even when another one ends in the same call.
      log::print("Alertmanager: {} not tracked, {} alerts already firing", alert.MetricName, kMaxFiringAlerts);
      continue;
    }
    fresh[alert.MetricName] = true;
  }
  std::vector<AlertmanagerAlert> send, resolved;
  // With now at 12:00 and validFor of 4 minutes, an alert that goes on is sent with EndsAt 12:04
  // and one that ends with 12:00.
  for (auto it = firing_.begin(); it != firing_.end();) {
    if (fresh.count(it->first) || holds(it->first)) {
      it->second.EndsAt = now + validFor;
      send.push_back(it->second);
      ++it;
    } else {
      it->second.EndsAt = now;
      resolved.push_back(std::move(it->second));
      it = firing_.erase(it);
    }
  }
  send.insert(send.end(), std::make_move_iterator(resolved.begin()), std::make_move_iterator(resolved.end()));
  return send;
}

size_t FiringAlerts::size() const {
  std::lock_guard lock(mu_);
  return firing_.size();
}

}  // namespace luma
