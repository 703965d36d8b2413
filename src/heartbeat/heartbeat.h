// The heartbeat: tells the receiver that the host is alive, which build runs, its public address
// (and whether it changed since the last delivered beat) and the health status.
//
// Runs on the service loop's task only, one beat at a time: lastIP needs no lock.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/json/value.hpp>

#include "config/config.h"
#include "base/error.h"

namespace luma {

struct HeartbeatPayload {
  std::string ServerID;
  std::string ServerName;
  std::chrono::system_clock::time_point Timestamp;
  std::string Version;
  std::string Channel;
  std::string Commit;  // left out when empty
  std::string CurrentIP;
  bool IPChanged = false;
  std::string PreviousIP;     // left out when empty
  std::string Health = "OK";  // "OK", "ALARM" or "RECOVERY"
};

boost::json::value toJSON(const HeartbeatPayload& p);

// Each request of a beat: 10 s to connect, 30 s in all.
inline constexpr std::chrono::seconds kHeartbeatConnectTimeout{10};
inline constexpr std::chrono::seconds kHeartbeatRequestTimeout{30};

// Reads the health status text at the moment a beat is built. The monitoring owns the status;
// the service wires the two together, so the heartbeat does not depend on the monitoring.
using HealthStatusReader = std::function<std::string()>;

// One beat. lastIP moves to the new address only when the beat was delivered.
Status performHeartbeat(const Config& config, std::string& lastIP, const HealthStatusReader& healthStatus);

// Posts one payload as compact JSON; any 2xx is success.
Status sendHeartbeatWebhook(const std::string& url, const HeartbeatPayload& payload);

}  // namespace luma
