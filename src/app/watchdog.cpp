/*
 * Runs a thread that asks each probe for progress once a round and sends the keep-alive only when
 * none is silent. watchdogTimeoutFromEnvironment() supplies the timeout from which a caller
 * derives the period. start() launches run(); stop() sets stopped_ under mu_ and wakes the thread.
 * Stopping is final: a later start() does nothing.
 */
#include "app/watchdog.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "app/notify.h"
#include "base/log.h"

namespace luma {

std::optional<std::chrono::microseconds> watchdogTimeoutFromEnvironment() {
  auto number = [](const char* text) -> std::optional<uint64_t> {
    if (!text || !*text) return std::nullopt;
    uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
      // Signs, spaces and overflow are refused: the bound on v leaves room for v * 10 + 9.
      if (*p < '0' || *p > '9' || v > (UINT64_MAX - 9) / 10) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    return v;
  };
  std::optional<uint64_t> usec = number(std::getenv("WATCHDOG_USEC"));
  // 2^50 microseconds is about 1.13e18 ns, so an accepted timeout still fits a 64-bit nanosecond
  // count.
  if (!usec || *usec == 0 || *usec > uint64_t{1} << 50) return std::nullopt;
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid && *pid) {
    std::optional<uint64_t> owner = number(pid);
    if (!owner || *owner != static_cast<uint64_t>(getpid())) return std::nullopt;
  }
  return std::chrono::microseconds(*usec);
}

Watchdog::Watchdog(std::chrono::nanoseconds period, std::vector<Probe> probes, Ping ping)
    : period_(period),
      probes_(std::move(probes)),
      ping_(ping ? std::move(ping) : Ping([] { return notifyServiceManager("WATCHDOG=1"); })) {}

Watchdog::~Watchdog() {
  stop();
  // stop() only signals, and destroying a joinable std::thread ends the process, so the join waits
  // out a round in progress.
  if (thread_.joinable()) thread_.join();
}

void Watchdog::start() {
  std::lock_guard lock(mu_);
  if (stopped_ || thread_.joinable()) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    log::print("Failed to start watchdog task: {}", e.what());
  }
}

void Watchdog::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  wake_.notify_all();
}

void Watchdog::run() {
  bool wasAlive = true;
  auto next = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  while (!stopped_) {
    if (wake_.wait_until(lock, next, [this] { return stopped_; })) break;
    // Probes and the ping run unlocked, so stop() need not wait for them.
    lock.unlock();
    const Probe* silent = nullptr;
    for (const Probe& probe : probes_) {
      // Every probe runs each round: each one's notion of "since the last call" stays one period.
      if (!probe.alive() && !silent) silent = &probe;
    }
    if (!silent) {
      if (!wasAlive) log::line("Watchdog: every part answers again");
      if (Status s = ping_(); !s) log::print("Failed to notify systemd: {}", s.error().message());
    } else if (wasAlive) {
      log::print("Watchdog: {} shows no progress; keep-alive withheld", silent->name);
    }
    wasAlive = !silent;
    // Counted from the end of the round, so a slow round delays the next one instead of causing a
    // burst.
    next = std::chrono::steady_clock::now() + period_;
    lock.lock();
  }
}

Watchdog::Check counterMoved(const std::atomic<uint64_t>& counter) {
  // Shared, so that copies of the check compare with the same last reading: 5, 5, 6 gives true,
  // false, true.
  auto last = std::make_shared<std::optional<uint64_t>>();
  return [&counter, last] {
    uint64_t now = counter.load();
    bool moved = !*last || **last != now;
    *last = now;
    return moved;
  };
}

}  // namespace luma
