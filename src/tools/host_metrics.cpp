/*
 * Gathers readings of the host and shapes them into JSON tool answers. The handlers read the
 * arguments, supply the live source or the network monitor, and pass them to the functions that do
 * the work, which take these as parameters and so can run on other sources. In the snapshot a
 * failed reading becomes a default value, whereas in the swap and network tools it is logged and
 * fails the call. The network tool takes its new reading first and copies the monitor's state
 * afterwards.
 */
#include "tools/host_metrics.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"
#include "monitoring/listings.h"
#include "monitoring/units.h"

namespace luma {

json::value collectHostMetrics(const Config& config, bool allDisks, host::MetricsSource& source, Clock& clock) {
  json::object out;
  if (auto info = source.hostInfo(); info.ok()) {
    out["hostname"] = info->hostname;
    out["uptime_seconds"] = info->uptimeSeconds;
  } else {
    out["hostname"] = "unknown";
    out["uptime_seconds"] = uint64_t{0};
  }

  json::object cpu;
  auto usage = source.cpuPercent(std::chrono::seconds(1));
  // front() is undefined on an empty list, so a reading that succeeds without values also gives
  // 0.0.
  cpu["usage_percent"] = usage.ok() && !usage->empty() ? usage->front() : 0.0;
  auto cores = source.logicalCPUCount();
  cpu["cores"] = int64_t{cores.ok() ? *cores : 0};
  out["cpu"] = std::move(cpu);

  json::object memory;
  host::VirtualMemory vm;
  // vm keeps its initial values when the reading fails, so the memory members are written either
  // way.
  if (auto read = source.virtualMemory(); read.ok()) vm = *read;
  memory["total_bytes"] = vm.total;
  memory["used_bytes"] = vm.used;
  memory["available_bytes"] = vm.available;
  memory["used_percent"] = vm.usedPercent;
  memory["total_gb"] = bytesToGB(vm.total);
  memory["used_gb"] = bytesToGB(vm.used);
  out["memory"] = std::move(memory);

  json::array disks;
  if (auto partitions = source.partitions(allDisks); partitions.ok()) {
    for (const auto& p : *partitions) {
      auto usageOf = source.diskUsage(p.mountpoint);
      // A mount whose usage cannot be read is left out; the remaining ones are still reported.
      if (!usageOf) continue;
      json::object d;
      d["mountpoint"] = p.mountpoint;
      d["device"] = p.device;
      d["total_bytes"] = usageOf->total;
      d["used_bytes"] = usageOf->used;
      d["free_bytes"] = usageOf->free;
      d["used_percent"] = usageOf->usedPercent;
      d["total_gb"] = bytesToGB(usageOf->total);
      d["used_gb"] = bytesToGB(usageOf->used);
      disks.push_back(std::move(d));
    }
  }
  out["disk"] = std::move(disks);

  // An unknown zone falls back to UTC without a warning here.
  auto zone = loadLocation(config.Timezone);
  out["collected_at"] = formatRFC3339(clock.now(), zone.ok() ? *zone : nullptr);
  return out;
}

ToolOutcome topSwapProcesses(int64_t limit, host::MetricsSource& source) {
  Result<ProcessList> rows = getTopSwapProcesses(source, limit);
  if (!rows) {
    // The log line gets the escaped text, the caller's answer the message as it is.
    log::print("[MCP] Failed to get top swap processes: {}", escapeControl(rows.error().message()));
    return toolFailure(fmt::format("Failed to get top swap processes: {}", rows.error().message()));
  }
  json::object data;
  // The list itself can be null even when the reading succeeded, so it is tested before size() is
  // called; null counts as 0.
  data["count"] = static_cast<int64_t>(*rows ? (*rows)->size() : 0);
  data["processes"] = toJSON(*rows);
  return toolSuccess(std::move(data));
}

ToolOutcome networkTraffic(const Config& config, NetworkMonitor& network) {
  const auto& net = config.Monitoring.Network;
  if (!net.Enabled) return toolFailure("Network monitoring is not enabled in config");
  Result<NetworkRates> current = network.collectNetworkStats();
  if (!current) {
    log::print("[MCP] Failed to get network stats: {}", escapeControl(current.error().message()));
    return toolFailure(fmt::format("Failed to get network stats: {}", current.error().message()));
  }
  // Copied under the lock after the reading returned; the lock is never held across it.
  NetworkBaselineSnapshot state = network.snapshot();
  double avgIn = state.average.InKBps, avgOut = state.average.OutKBps;
  double m = net.DeviationMultiplier;
  // Each direction is judged against its own average with the same multiplier, so one can deviate
  // while the other does not.
  Deviation in = compareWithMultipleOfAverage(current->InKBps, avgIn, m);
  Deviation out = compareWithMultipleOfAverage(current->OutKBps, avgOut, m);

  // Members in sorted key order at every level.
  json::object alertConfig{{"duration_seconds", net.DurationSeconds}, {"in_alert_state", state.inDeviation}};
  json::object baseline{{"in_kbps", avgIn},
                        {"out_kbps", avgOut},
                        {"sample_count", static_cast<int64_t>(state.window.size())},
                        {"window_size", net.BaselineWindow}};
  json::object now{{"in_kbps", current->InKBps}, {"out_kbps", current->OutKBps}};
  json::object deviation{{"in_deviation", in.deviating},
                         {"in_multiplier", in.multiplier},
                         {"out_deviation", out.deviating},
                         {"out_multiplier", out.multiplier},
                         {"threshold", m}};
  json::object data{{"alert_config", std::move(alertConfig)},
                    {"baseline", std::move(baseline)},
                    {"current", std::move(now)},
                    {"deviation", std::move(deviation)}};
  // The duration is optional and is read only when set. Its key sorts after "deviation", so adding
  // it last keeps the members in order.
  if (state.inDeviation && state.deviationElapsed)
    data["deviation_duration"] = formatDuration(roundToSecond(*state.deviationElapsed));
  return toolSuccess(std::move(data));
}

ToolOutcome handleHostMetrics(const Config& config, const json::object& arguments) {
  // Only the exact text "true" turns this on; "True" or "1" leaves it off.
  bool allDisks = getStringParam(arguments, "all_disks", "") == "true";
  return toolSuccess(collectHostMetrics(config, allDisks, host::liveMetrics(), systemClock()));
}

ToolOutcome handleTopSwapProcesses(const json::object& arguments) {
  return topSwapProcesses(getIntParam(arguments, "limit", 5), host::liveMetrics());
}

ToolOutcome handleNetworkTraffic(const Config& config, NetworkMonitor* network) {
  // The pointer is tested before it is dereferenced; networkTraffic tests the config switch
  // itself, so a monitor that exists can still be refused there.
  if (!network) return toolFailure("Network monitoring is not enabled in config");
  return networkTraffic(config, *network);
}

}  // namespace luma
