// The service loop: the start-up banner, the first heartbeat, the monitoring and MCP tasks, the
// heartbeat and monitoring tickers (at most one pending tick each) and SIGINT/SIGTERM.
#pragma once

#include <functional>
#include <string>

#include "config/config.h"
#include "base/error.h"
#include "monitoring/health_status.h"

namespace luma {

// The subsystems the loop starts; an empty function means the subsystem is absent.
struct ServiceParts {
  // One monitoring cycle. Runs on a task of its own; cycles may overlap.
  std::function<Status()> performMonitoring;
  // Serves MCP until the listener fails. Runs on a task of its own, started once.
  std::function<Status()> startMCPServer;
  // Called once the loop runs (after the "LUMA service running" line), e.g. to notify systemd.
  std::function<void()> onRunning;
};

// Blocks SIGINT and SIGTERM in the calling thread so that every thread started afterwards
// inherits the mask and the loop alone takes them. Call before starting any thread.
void blockShutdownSignals();

// The default configuration path: $LUMA_CONFIG when set and not empty, else /etc/luma/config.yaml.
std::string configPathDefault();

// Runs until SIGINT or SIGTERM. `config` comes from loadConfig, with its defaults applied.
void runService(const Config& config, HealthState& health, const ServiceParts& parts);

}  // namespace luma
