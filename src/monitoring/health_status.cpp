/*
 * Derives a status from one yes-or-no verdict per cycle and the time of the last alert, with both
 * kept under one mutex so that readers on other threads see a finished step.
 */
#include "monitoring/health_status.h"

#include "base/format.h"
#include "base/log.h"

namespace luma {

const char* toString(HealthStatus s) {
  switch (s) {
    case HealthStatus::OK:
      return "OK";
    case HealthStatus::ALARM:
      return "ALARM";
    case HealthStatus::RECOVERY:
      return "RECOVERY";
  }
  return "OK";
}

HealthStatus HealthState::current() const {
  std::lock_guard lock(mu_);
  return status_;
}

void HealthState::updateHealthStatus(bool hasAlerts) {
  std::lock_guard lock(mu_);
  auto now = clock_.steadyNow();
  if (hasAlerts) {
    status_ = HealthStatus::ALARM;
    lastAlertTime_ = now;
    log::line("[HEALTH] Status changed to ALARM");
    return;
  }
  // After an alert at 0 s, a quiet cycle at 599 s still gives RECOVERY and one at 600 s gives OK.
  // Before the first alert there is no time to compare, so the status stays OK.
  if (lastAlertTime_ && now - *lastAlertTime_ < kRecoveryWindow) {
    if (status_ == HealthStatus::RECOVERY) return;
    status_ = HealthStatus::RECOVERY;
    auto since = roundToSecond(now - *lastAlertTime_);
    log::print("[HEALTH] Status changed to RECOVERY (last alert: {} ago)", formatDuration(since));
    return;
  }
  if (status_ == HealthStatus::OK) return;
  status_ = HealthStatus::OK;
  log::line("[HEALTH] Status changed to OK");
}

}  // namespace luma
