/*
 * Drives HealthState through alerts and quiet updates on a fake clock and checks both the reported
 * status and the log lines. An alert gives ALARM; a quiet update gives RECOVERY while the last
 * alert is under 600 seconds old and OK from then on. Time passes only through clock.advance, so
 * the window's edge can be hit exactly. The last test leaves the clock still and updates from
 * several threads.
 */
#include "monitoring/health_status.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/test_support.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

TEST(HealthStatusTest, RecoveryWindow) {
  test::FakeClock clock;
  HealthState health(clock);
  test::LogCapture logs;

  EXPECT_EQ(health.current(), HealthStatus::OK);
  health.updateHealthStatus(false);  // nothing alerted since start: stays OK silently
  health.updateHealthStatus(true);
  EXPECT_EQ(health.current(), HealthStatus::ALARM);
  clock.advance(300s);
  health.updateHealthStatus(false);
  EXPECT_EQ(health.current(), HealthStatus::RECOVERY);
  // 300 + 299 = 599 seconds since the alert, one short of the window. This repeated RECOVERY adds
  // no log line.
  clock.advance(299s);
  health.updateHealthStatus(false);
  EXPECT_EQ(health.current(), HealthStatus::RECOVERY);
  clock.advance(1s);
  health.updateHealthStatus(false);
  EXPECT_EQ(health.current(), HealthStatus::OK);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"[HEALTH] Status changed to ALARM",
                                                    "[HEALTH] Status changed to RECOVERY (last alert: 5m0s ago)",
                                                    "[HEALTH] Status changed to OK"}));
}

TEST(HealthStatusTest, AlarmStraightToOkAndRepeatedAlarms) {
  test::FakeClock clock;
  HealthState health(clock);
  test::LogCapture logs;
  health.updateHealthStatus(true);
  // A second alert in a row logs ALARM again, although the status does not change.
  health.updateHealthStatus(true);
  clock.advance(900s);
  health.updateHealthStatus(false);
  EXPECT_EQ(health.current(), HealthStatus::OK);
  // An alert during RECOVERY restarts the window.
  health.updateHealthStatus(true);
  // The logged age is rounded to whole seconds: 100.5 s appears as 1m41s.
  clock.advance(100500ms);
  health.updateHealthStatus(false);
  health.updateHealthStatus(true);
  // Counted from the earlier alert this would be 699.5 s and give OK; RECOVERY shows that the
  // second alert restarted the window.
  clock.advance(599s);
  health.updateHealthStatus(false);
  EXPECT_EQ(health.current(), HealthStatus::RECOVERY);
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "[HEALTH] Status changed to ALARM", "[HEALTH] Status changed to ALARM", "[HEALTH] Status changed to OK",
                "[HEALTH] Status changed to ALARM", "[HEALTH] Status changed to RECOVERY (last alert: 1m41s ago)",
                "[HEALTH] Status changed to ALARM", "[HEALTH] Status changed to RECOVERY (last alert: 9m59s ago)"}));
}

TEST(HealthStatusConcurrency, UpdatesAndReadsFromManyThreads) {
  test::FakeClock clock;
  HealthState health(clock);
  test::LogCapture logs;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        health.updateHealthStatus((i + t) % 3 == 0);
        (void)health.current();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each thread sends alerts and the clock never moves, so the last update leaves ALARM or
  // RECOVERY, depending on the interleaving.
  EXPECT_NE(health.current(), HealthStatus::OK);
}

}  // namespace
}  // namespace luma
