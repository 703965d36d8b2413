// The service manager's watchdog: "WATCHDOG=1" on the notify socket every half of
// $WATCHDOG_USEC, but only while every watched part of the service shows progress. A part that
// hangs (the service loop, the MCP I/O thread) stops the keep-alives, and systemd restarts the
// service once WatchdogSec passes without one. Without $WATCHDOG_USEC there is no watchdog.
//
// The pinger is one thread of its own; each period it asks every probe once, in order, and sends
// the keep-alive when all say yes. A change between "all alive" and "some part silent" is logged
// once ("Watchdog: NAME shows no progress; keep-alive withheld", "Watchdog: every part answers
// again").
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace luma {

// $WATCHDOG_USEC as a duration when it is a positive whole number and $WATCHDOG_PID, when set,
// names this process; nothing otherwise.
std::optional<std::chrono::microseconds> watchdogTimeoutFromEnvironment();

class Watchdog {
 public:
  // Called once per period on the pinger's thread: true while the part has shown progress since
  // the previous call. Must not block.
  using Check = std::function<bool()>;
  // One watched part of the service and the check that asks it for progress.
  struct Probe {
    std::string name;
    Check alive;
  };
  // Sends one keep-alive (the default: notifyServiceManager("WATCHDOG=1")).
  using Ping = std::function<Status()>;

  Watchdog(std::chrono::nanoseconds period, std::vector<Probe> probes, Ping ping = {});
  // Stops the pinger and waits for it.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Starts the pinger: a first round at once, then one each period.
  void start();
  void stop();
  std::chrono::nanoseconds period() const { return period_; }

 private:
  void run();

  const std::chrono::nanoseconds period_;
  const std::vector<Probe> probes_;
  const Ping ping_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::thread thread_;
};

// A check over a counter that the part bumps as it works: alive when the counter moved since the
// previous call (the first call counts as alive).
Watchdog::Check counterMoved(const std::atomic<uint64_t>& counter);

}  // namespace luma
