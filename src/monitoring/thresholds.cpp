/*
 * Checks one sample against the four percentage thresholds and, for each breach, measures again
 * before building an alert. The kChecks table holds what differs between the metrics, and
 * checkThresholds runs the same steps over its rows: compare, verify through the row's sampler,
 * average the verified values, attach the row's listing. A CycleListings object lives for one call
 * and shares a single process reading among its alerts. The network check comes last and runs only
 * if no verification failed or turned out transient.
 */
#include "monitoring/thresholds.h"

#include <optional>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "monitoring/listings.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

// The listings of one cycle's alerts. The processes are read once, at the first listing that
// needs them, for every ranking whose metric was over its threshold in the cycle's sample; the
// later alerts of the cycle take their ranking from that reading.
class CycleListings {
 public:
  CycleListings(host::MetricsSource& source, unsigned rankings) : source_(source), rankings_(rankings) {}

  Result<ProcessList> processes(ProcessRanking which) {
    // Adding `which` makes sure the first caller's ranking is read even if it was not announced.
    // Later callers get no list for a ranking outside that first reading, so rankings_ must name
    // everything the cycle may ask for. With CPU and swap over their thresholds it is 1 | 4 = 5,
    // and memory stays without a list.
    if (!reading_) reading_ = rankProcesses(source_, rankings_ | which, kListedProcesses);
    // A failed reading is kept too: later listings of the cycle return the same error without
    // reading the processes again.
    if (!*reading_) return reading_->error();
    const ProcessRankings& r = **reading_;
    return which == kRankByCPU ? r.cpu : which == kRankByMemory ? r.memory : r.swap;
  }
  Result<PartitionList> partitions() { return getAllPartitions(source_); }

 private:
  static constexpr int64_t kListedProcesses = 5;
  host::MetricsSource& source_;
  unsigned rankings_;
  std::optional<Result<ProcessRankings>> reading_;
};

// How one metric is checked: the texts and the measurements that differ between metrics.
struct MetricCheck {
  double SystemMetrics::*field;
  double ThresholdsConfig::*threshold;
  // The texts are format strings passed through fmt::runtime, so the compiler does not check their
  // placeholders. breachLine and message take a value and the threshold, the two error lines take
  // one text, and transientLine is logged as it stands.
  const char* breachLine;
  const char* metricName;
  const char* verifyErrorLine;
  const char* transientLine;
  const char* message;
  const char* listingErrorLine;
  const char* detailsKey;
  Sampler (*sampler)(ThresholdContext&);
  unsigned ranking;  // the process ranking its alert lists; 0: none
  Result<json::value> (*listing)(CycleListings&);
};

// Passes an error on unchanged; otherwise the row type selects the toJSON overload, and a missing
// list becomes JSON null, which counts as success.
template <class T>
Result<json::value> asJSON(Result<T> rows) {
  if (!rows) return rows.error();
  return toJSON(*rows);
}

Sampler cpuSampler(ThresholdContext& ctx) {
  // The sampler holds ctx by reference and must not outlive it; checkThresholds uses it up within
  // the verifyAlert call. The samplers below do the same.
  return [&ctx]() -> Result<double> {
    auto v = ctx.source.cpuPercent(1s);
    if (!v) return wrap("failed to get CPU", v.error());
    // Without a value the verification has to fail; a 0 in its place would look like a return to
    // normal.
    if (v->empty()) return wrap("failed to get CPU", Error("no CPU value"));
    return v->front();
  };
}

Sampler memorySampler(ThresholdContext& ctx) {
  return [&ctx]() -> Result<double> {
    auto v = ctx.source.virtualMemory();
    if (!v) return wrap("failed to get memory", v.error());
    return v->usedPercent;
  };
}

Sampler diskSampler(ThresholdContext& ctx) {
  return [&ctx]() -> Result<double> {
    auto v = ctx.source.diskUsage("/");
    if (!v) return wrap("failed to get disk", v.error());
    return v->usedPercent;
  };
}

Sampler swapSampler(ThresholdContext& ctx) {
  return [&ctx]() -> Result<double> {
    auto v = ctx.source.swapMemory();
    if (!v) return wrap("failed to get swap", v.error());
    return v->usedPercent;
  };
}

// Row order is the order of checks and alerts. The members are filled by position, and several
// neighbours are plain strings, so two swapped texts would still compile. metricName is also the
// key that thresholdBreached looks up. Disk has ranking 0 because it lists partitions and needs no
// process reading.
const MetricCheck kChecks[] = {
    {&SystemMetrics::CPUPercent, &ThresholdsConfig::CPUPercent, "CPU threshold breach detected: {:.2f}% > {:.2f}%",
     "cpu_usage", "Failed to verify CPU alert: {}", "CPU alert was a transient spike, not sending webhook",
     "CPU usage averaged {:.2f}% over 3 samples, exceeded threshold ({:.2f}%)", "Failed to get top CPU processes: {}",
     "top_processes", cpuSampler, kRankByCPU, [](CycleListings& l) { return asJSON(l.processes(kRankByCPU)); }},
    {&SystemMetrics::MemoryPercent, &ThresholdsConfig::MemoryPercent,
     "Memory threshold breach detected: {:.2f}% > {:.2f}%", "memory_usage", "Failed to verify memory alert: {}",
     "Memory alert was a transient spike, not sending webhook",
     "Memory usage averaged {:.2f}% over 3 samples, exceeded threshold ({:.2f}%)",
     "Failed to get top memory processes: {}", "top_processes", memorySampler, kRankByMemory,
     [](CycleListings& l) { return asJSON(l.processes(kRankByMemory)); }},
    {&SystemMetrics::DiskPercent, &ThresholdsConfig::DiskPercent, "Disk threshold breach detected: {:.2f}% > {:.2f}%",
     "disk_usage", "Failed to verify disk alert: {}", "Disk alert was a transient spike, not sending webhook",
     "Disk usage is at {:.2f}%, exceeded threshold ({:.2f}%)", "Failed to get partition information: {}", "partitions",
     diskSampler, 0, [](CycleListings& l) { return asJSON(l.partitions()); }},
    {&SystemMetrics::SwapPercent, &ThresholdsConfig::SwapPercent, "Swap threshold breach detected: {:.2f}% > {:.2f}%",
     "swap_usage", "Failed to verify swap alert: {}", "Swap alert was a transient spike, not sending webhook",
     "Swap usage averaged {:.2f}% over 3 samples, exceeded threshold ({:.2f}%)", "Failed to get top swap processes: {}",
     "top_processes", swapSampler, kRankBySwap, [](CycleListings& l) { return asJSON(l.processes(kRankBySwap)); }},
};

}  // namespace

// The caller tells three endings apart: error set, confirmed true, or neither for a transient
// breach. Values taken before a failure or a cancel stay in samples. For CPU a full run takes
// about 23 s: two waits of 10 s and three one-second measurements.
Verification verifyAlert(const std::string& metricName, const Sampler& sampler, double threshold, Clock& clock) {
  log::print("[VERIFICATION] Starting verification for {} alert (taking 3 samples every 10 seconds)", metricName);
  Verification v;
  for (int n = 1; n <= 3; ++n) {
    if (n > 1) clock.sleepFor(10s);
    Result<double> value = sampler();
    if (!value) {
      v.error = wrap(fmt::format("failed to collect sample {}", n), value.error());
      return v;
    }
    v.samples.push_back(*value);
    log::print("[VERIFICATION] {} sample {}/3: {:.2f}% (threshold: {:.2f}%)", metricName, n, *value, threshold);
    // A value equal to the threshold counts as normal, matching the strict comparison that detects
    // a breach. With threshold 80, the values 85 and 80 cancel at the second sample, and the third
    // wait is skipped.
    if (*value <= threshold) {
      log::print("[VERIFICATION] {} returned to normal ({:.2f}% <= {:.2f}%), canceling alert", metricName, *value,
                 threshold);
      return v;
    }
  }
  log::print("[VERIFICATION] {} alert CONFIRMED - all 3 samples exceeded threshold", metricName);
  v.confirmed = true;
  return v;
}

// Judges the given sample alone, without verification, so it can be true for a breach that
// checkThresholds later drops as transient.
std::optional<bool> thresholdBreached(const std::string& metricName, const SystemMetrics& sample,
                                      const Config& config) {
  for (const MetricCheck& check : kChecks)
    if (metricName == check.metricName) return sample.*check.field > config.Monitoring.Thresholds.*check.threshold;
  return std::nullopt;
}

std::vector<Alert> checkThresholds(const SystemMetrics& sample, ThresholdContext& ctx) {
  std::vector<Alert> alerts;
  unsigned rankings = 0;
  // The breached rankings are collected before the first verification, because the one process
  // reading has to serve the alerts that follow as well.
  for (const MetricCheck& check : kChecks)
    if (sample.*check.field > ctx.config.Monitoring.Thresholds.*check.threshold) rankings |= check.ranking;
  CycleListings listings(ctx.source, rankings);
  for (const MetricCheck& check : kChecks) {
    double value = sample.*check.field;
    double threshold = ctx.config.Monitoring.Thresholds.*check.threshold;
    if (!(value > threshold)) continue;
    log::line(fmt::format(fmt::runtime(check.breachLine), value, threshold));

    Verification v = verifyAlert(check.metricName, check.sampler(ctx), threshold, ctx.clock);
    // Tested before confirmed, which is also false after a failed sample. Returning here or below
    // skips the remaining metrics and the network check, so this sample does not enter the network
    // baseline.
    if (v.error) {
      log::line(fmt::format(fmt::runtime(check.verifyErrorLine), escapeControl(v.error->message())));
      return alerts;
    }
    if (!v.confirmed) {
      log::line(check.transientLine);
      return alerts;
    }
    double sum = 0;
    for (double s : v.samples) sum += s;
    // A confirmed verification holds exactly three samples, so the divisor is not 0. The value
    // that triggered the check is left out: after a breach at 99, samples of 91, 93 and 95 report
    // 93.
    double average = sum / static_cast<double>(v.samples.size());

    Alert alert = alertFor(sample, AlertType::ThresholdExceeded, check.metricName);
    alert.CurrentValue = average;
    alert.Threshold = threshold;
    alert.Message = fmt::format(fmt::runtime(check.message), average, threshold);
    alert.Samples = v.samples;
    // The listing is extra information: when it fails, the alert is still sent, without these
    // details.
    if (Result<json::value> rows = check.listing(listings); rows) {
      json::object details;
      details[check.detailsKey] = std::move(*rows);
      alert.Details = std::move(details);
    } else {
      log::line(fmt::format(fmt::runtime(check.listingErrorLine), escapeControl(rows.error().message())));
    }
    alerts.push_back(std::move(alert));
  }
  if (auto network = ctx.network.checkNetwork(sample, ctx.config)) alerts.push_back(std::move(*network));
  return alerts;
}

}  // namespace luma
