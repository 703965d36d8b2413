// The probes the service's watchdog asks each period (app/watchdog.h), and the watchdog the
// service runs under a service manager's $WATCHDOG_USEC.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/service.h"
#include "app/watchdog.h"

namespace luma {

class MCPRunner;

// The service loop: alive while it turns, or while it is inside a step it has bounded (a
// heartbeat).
Watchdog::Probe serviceLoopProbe(const LoopLiveness& liveness);

// A thread that runs the tasks posted to it: each round posts a task that bumps a counter, and
// the thread is alive when the task of the previous round has run. `post` returns false when
// there is no such thread now (nothing listens): that counts as alive.
using PostTask = std::function<bool(std::function<void()>)>;
Watchdog::Probe postedTaskProbe(std::string name, PostTask post);

// With $WATCHDOG_USEC: a watchdog that sends keep-alives every half of its period while the
// service loop and, with `mcp`, the MCP I/O thread answer; the loop is set to wake at least every
// quarter period. Not started. Without $WATCHDOG_USEC: null, and `liveness` is left alone.
std::unique_ptr<Watchdog> serviceWatchdog(LoopLiveness& liveness, MCPRunner* mcp);

// The line that says so once the service starts: "Watchdog: keep-alive every ... while the
// service answers".
std::string watchdogStartNote(const Watchdog& watchdog);

}  // namespace luma
