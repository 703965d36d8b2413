// The service loop: the start-up banner, the first heartbeat, the monitoring and MCP tasks, the
// heartbeat and monitoring tickers (at most one pending tick each), and the signals: SIGINT and
// SIGTERM stop the service, SIGHUP runs the reload hooks (logged and ignored when there are none).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "base/error.h"
#include "monitoring/health_status.h"

namespace luma {

// Signs of life of the service loop, for the watchdog. `turns` grows each time the loop wakes,
// which is at least every `wakeEvery` when that is set. While the loop runs a step that blocks
// for a bounded time (a heartbeat: the public-IP lookup and the webhook, 30 s each at most),
// `busyUntil` holds the end of that bound (steady clock, nanoseconds), else 0.
struct LoopLiveness {
  std::atomic<uint64_t> turns{0};
  std::atomic<int64_t> busyUntil{0};
  std::chrono::milliseconds wakeEvery{0};

  // Whether the loop is inside a bounded step now.
  bool busy() const;
};

// What the loop calls into: the subsystems it starts and the hooks of its events; an empty
// function means the subsystem or hook is absent.
struct ServiceHooks {
  // One monitoring cycle. Runs on a task of its own; up to 3 cycles may overlap, a tick that
  // would start a fourth is skipped.
  std::function<Status()> performMonitoring;
  // Serves MCP until the listener fails or stopMCPServer is called. Runs on a task of its own,
  // started once.
  std::function<Status()> startMCPServer;
  // Stops accepting and serving MCP requests; called once at the stop, from another thread.
  std::function<void()> stopMCPServer;
  // Called once the loop runs (after the "LUMA service running" line), e.g. to notify systemd.
  std::function<void()> onRunning;
  // Called once at the stop, on the signal-waiting thread, before transfers in flight are aborted
  // (e.g. to drop work that would otherwise wait for a later attempt).
  std::function<void()> onStop;
  // Called in order on SIGHUP, each on the signal-waiting thread, to reload or reopen what the
  // subsystems hold (files, certificates). None: SIGHUP is logged and ignored.
  std::vector<std::function<void()>> onHangup;
  // Lines of the start-up (the open file limit, warnings about the configuration), logged right
  // after the start banner and the server and webhook lines, so that the banner stays the first
  // line of the service's log.
  std::vector<std::string> startNotes;
  // Updated by the loop when set; must live until the process ends.
  LoopLiveness* liveness = nullptr;
};

// "MCP server error: " and `message`: the line logged when the MCP server cannot listen or fails.
std::string mcpServerErrorLine(std::string_view message);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread so that every thread started afterwards
// inherits the mask and the loop alone takes them. Call before starting any thread.
void blockShutdownSignals();

// The default configuration path: $LUMA_CONFIG when set and not empty, else /etc/luma/config.yaml.
std::string configPathDefault();

// Runs until SIGINT or SIGTERM. `config` comes from loadConfig, with its defaults applied. The
// loop runs on a thread of its own while the calling thread waits for signals. At the stop:
// transfers in flight are aborted, the MCP server stops, running programs are ended
// (process_groups: read-only ones at once, host-changing work after up to 60 s); the loop thread
// is left to the process's exit, so `config`, `health` and `hooks` must live until then.
void runService(const Config& config, HealthState& health, const ServiceHooks& hooks);

}  // namespace luma
