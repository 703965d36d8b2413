/*
 * Builds one beat and posts it as JSON. The public address is looked up first and compared with
 * the caller's lastIP, then the payload is filled and sent. lastIP is written after the post has
 * succeeded, so a failed beat leaves an address change to be reported again by the next one. Each
 * return from performHeartbeat has counted the beat once, as ok or as error.
 */
#include "heartbeat/heartbeat.h"

#include <fmt/format.h>

#include "config/build_info.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/telemetry.h"
#include "base/time.h"
#include "base/webhook.h"
#include "heartbeat/public_ip.h"

namespace luma {
namespace {

// The lookup and the post each get these limits in full, so a slow lookup does not shorten the
// time left for the post.
HTTPLimits heartbeatLimits() {
  HTTPLimits limits;
  limits.connectTimeout = kHeartbeatConnectTimeout;
  limits.totalTimeout = kHeartbeatRequestTimeout;
  return limits;
}

}  // namespace

boost::json::value toJSON(const HeartbeatPayload& p) {
  json::object o;
  o["server_id"] = p.ServerID;
  o["server_name"] = p.ServerName;
  o["timestamp"] = formatRFC3339Nano(p.Timestamp);
  o["version"] = p.Version;
  o["channel"] = p.Channel;
  if (!p.Commit.empty()) o["commit"] = p.Commit;
  o["current_ip"] = p.CurrentIP;
  o["ip_changed"] = p.IPChanged;
  // Absent on a first run as well as for an unchanged address; ip_changed tells the two apart.
  if (!p.PreviousIP.empty()) o["previous_ip"] = p.PreviousIP;
  o["health_status"] = p.Health;
  return o;
}

Status performHeartbeat(const Config& config, std::string& lastIP, const HealthStatusReader& healthStatus) {
  log::print("Performing heartbeat for server: {} (ID: {})", escapeControl(config.Server.Name),
             escapeControl(config.Server.ID));

  Result<std::string> ip = getPublicIP(heartbeatLimits());
  if (!ip) {
    telemetry::registry().add(telemetry::kHeartbeats, {"error"});
    return wrap("failed to get public IP", ip.error());
  }
  const std::string& current = *ip;

  HeartbeatPayload payload;
  if (lastIP.empty()) {
    log::print("First run - storing IP address: {}", escapeControl(current));
    payload.IPChanged = true;
  } else if (lastIP != current) {
    log::print("IP address changed: {} -> {}", escapeControl(lastIP), escapeControl(current));
    payload.IPChanged = true;
    payload.PreviousIP = lastIP;
  }
  payload.ServerID = config.Server.ID;
  payload.ServerName = config.Server.Name;
  payload.Timestamp = systemClock().now();
  payload.Version = build::version;
  payload.Channel = build::channel;
  payload.Commit = build::commit;
  payload.CurrentIP = current;
  // Read after the lookup, which may have taken many seconds, so the beat carries the status as it
  // is just before sending.
  payload.Health = healthStatus();

  if (Status sent = sendHeartbeatWebhook(config.HeartbeatWebhookURL, payload); !sent) {
    telemetry::registry().add(telemetry::kHeartbeats, {"error"});
    return wrap("failed to send heartbeat", sent.error());
  }
  telemetry::registry().add(telemetry::kHeartbeats, {"ok"});
  // A second clock reading: the gauge holds the time after delivery, while payload.Timestamp was
  // taken before the post.
  telemetry::registry().set(telemetry::kHeartbeatLastSuccess, {}, telemetry::unixSeconds(systemClock().now()));

  lastIP = current;
  log::print("Heartbeat sent successfully - Version: {}, Channel: {}, Health: {}", build::version, build::channel,
             payload.Health);
  return {};
}

Status sendHeartbeatWebhook(const std::string& url, const HeartbeatPayload& payload) {
  // Checked only at this point, so a beat without a URL still does the address lookup and is then
  // counted as an error.
  if (url.empty()) return Error("heartbeat webhook URL not configured");
  Result<std::string> body = json::write(toJSON(payload));
  if (!body) return wrap("failed to marshal heartbeat payload", body.error());
  return postJSON(url, *body, heartbeatLimits(), "heartbeat webhook", "heartbeat");
}

}  // namespace luma
