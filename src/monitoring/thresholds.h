// Threshold checks with verification: a sample above its threshold is measured three more times,
// ten seconds apart, and only three values all above the threshold make an alert.
//
// Runs on the cycle's task and blocks it while verifying (through the Clock). Overlapping cycles
// share nothing here but the network monitor, which guards itself.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "base/error.h"
#include "base/time.h"
#include "host/metrics_source.h"
#include "monitoring/alert.h"
#include "monitoring/metrics.h"
#include "monitoring/network.h"

namespace luma {

using Sampler = std::function<Result<double>()>;

struct Verification {
  bool confirmed = false;
  std::vector<double> samples;  // the values taken, in order
  std::optional<Error> error;   // "failed to collect sample N: ..."
};

// Takes up to three samples, waiting 10 s before the second and third; the first value at or
// below the threshold cancels.
Verification verifyAlert(const std::string& metricName, const Sampler& sampler, double threshold, Clock& clock);

// What the checks read and measure with.
struct ThresholdContext {
  const Config& config;
  host::MetricsSource& source;
  Clock& clock;
  NetworkMonitor& network;
};

// Whether the cycle's sample is above the threshold of `metricName` ("cpu_usage", "memory_usage",
// "disk_usage", "swap_usage"); nullopt for any other name.
std::optional<bool> thresholdBreached(const std::string& metricName, const SystemMetrics& sample, const Config& config);

// CPU, memory, disk and swap in that order, then the network. A verification that fails or
// turns out transient ends the check with the alerts gathered so far. Never fails.
std::vector<Alert> checkThresholds(const SystemMetrics& sample, ThresholdContext& ctx);

}  // namespace luma
