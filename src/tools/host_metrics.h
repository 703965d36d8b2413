// The host-metrics tools: a snapshot of CPU, memory and disks (host_metrics), the swap-heavy
// processes (top_swap_processes) and the network throughput next to the monitoring baseline
// (network_traffic). Stateless apart from the network monitor, which guards itself.
#pragma once

#include <cstdint>

#include "config/config.h"
#include "base/json.h"
#include "base/time.h"
#include "host/metrics_source.h"
#include "monitoring/network.h"
#include "tools/tool_outcome.h"

namespace luma {

// The HostMetrics record: hostname, uptime_seconds, cpu, memory, disk, collected_at. Never fails:
// a reading that fails leaves its values 0, "unknown" or an empty list. Blocks for the one-second
// CPU interval.
json::value collectHostMetrics(const Config& config, bool allDisks, host::MetricsSource& source, Clock& clock);

// {"count": N, "processes": rows or null}; fails when the process list cannot be read.
ToolOutcome topSwapProcesses(int64_t limit, host::MetricsSource& source);

// Current throughput (consuming the shared previous reading), the window's averages and the
// deviation state; fails when network monitoring is disabled or the counters cannot be read.
ToolOutcome networkTraffic(const Config& config, NetworkMonitor& network);

// The tools' handlers: the arguments are read here and the work is done above, on the live host.
// `network` is null when network monitoring is off.
ToolOutcome handleHostMetrics(const Config& config, const json::object& arguments);
ToolOutcome handleTopSwapProcesses(const json::object& arguments);
ToolOutcome handleNetworkTraffic(const Config& config, NetworkMonitor* network);

}  // namespace luma
