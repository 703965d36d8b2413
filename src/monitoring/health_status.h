// The health status ("OK", "ALARM", "RECOVERY") and the time of the last alert, under one lock.
//
// Monitoring cycles move it through update(); heartbeats read it through current(). Both may run
// on any thread at the same time: each call is one step under the lock.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "base/time.h"

namespace luma {

enum class HealthStatus { OK, ALARM, RECOVERY };

const char* toString(HealthStatus s);

class HealthState {
 public:
  // How long the status stays RECOVERY after the last alert.
  static constexpr std::chrono::seconds kRecoveryWindow{600};

  explicit HealthState(Clock& clock = systemClock()) : clock_(clock) {}

  HealthStatus current() const;

  // One monitoring cycle's verdict: with alerts the status becomes ALARM (every time, restarting
  // the recovery window); without, RECOVERY within the window after the last alert, else OK.
  // Logs each change with the "[HEALTH]" prefix.
  void updateHealthStatus(bool hasAlerts);

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  HealthStatus status_ = HealthStatus::OK;
  std::optional<std::chrono::steady_clock::time_point> lastAlertTime_;
};

}  // namespace luma
