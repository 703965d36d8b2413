/*
 * Builds the probes and the watchdog that asks them, with its period taken from the environment.
 * The probes keep a reference to the loop's state and a plain pointer to the runner, so both must
 * outlive the watchdog.
 */
#include "app/watchdog_probes.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "app/mcp_runner.h"
#include "base/format.h"

namespace luma {

Watchdog::Probe serviceLoopProbe(const LoopLiveness& liveness) {
  // moved() goes first so that it takes a new reading even while the loop is busy.
  return {"the service loop", [&liveness, moved = counterMoved(liveness.turns)] { return moved() || liveness.busy(); }};
}

Watchdog::Probe postedTaskProbe(std::string name, PostTask post) {
  // Shared with the posted tasks, which may still be queued when the probe is gone.
  auto turns = std::make_shared<std::atomic<uint64_t>>(0);
  return {std::move(name), [post = std::move(post), turns, seen = std::optional<uint64_t>()]() mutable {
            // Read before posting, or a task that runs at once would be counted a round early.
            // Readings of 0, 1, 1 mean alive, alive, no progress.
            uint64_t now = turns->load();
            if (!post([turns] { ++*turns; })) return true;  // nothing listens: no thread to hang
            bool ran = !seen || *seen != now;               // the task posted last round has run
            seen = now;
            return ran;
          }};
}

std::unique_ptr<Watchdog> serviceWatchdog(LoopLiveness& liveness, MCPRunner* mcp) {
  std::optional<std::chrono::microseconds> timeout = watchdogTimeoutFromEnvironment();
  if (!timeout) return nullptr;
  const std::chrono::microseconds period = *timeout / 2;
  // A 30 s timeout gives a 15 s period and a 7.5 s wake; the 1 ms floor keeps a tiny timeout from
  // rounding down to zero.
  liveness.wakeEvery =
      std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(period / 2));
  std::vector<Watchdog::Probe> probes{serviceLoopProbe(liveness)};
  if (mcp) {
    probes.push_back(postedTaskProbe("the MCP I/O thread",
                                     [mcp](std::function<void()> task) { return mcp->post(std::move(task)); }));
  }
  return std::make_unique<Watchdog>(period, std::move(probes));
}

std::string watchdogStartNote(const Watchdog& watchdog) {
  return fmt::format("Watchdog: keep-alive every {} while the service answers", formatDuration(watchdog.period()));
}

}  // namespace luma
