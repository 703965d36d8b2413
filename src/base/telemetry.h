// Tallies of what the service does, for the metrics endpoint: counters and gauges keyed by a
// family name and its label values, and histograms of durations.
//
// Every room bumps the one process-wide registry (registry()) where the thing happens; the
// metrics endpoint reads a snapshot of it. Nothing here reads the system: a bump is a lock, a map
// look-up and an add. Thread-safe: any thread may bump or read at any time.
//
// Label values must come from small fixed sets (a tool of the catalog, an HTTP status, a
// result class), never from client text, so that the number of series stays bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace luma::telemetry {

// The family names, shared by the places that bump and the renderer.
inline constexpr std::string_view kHeartbeats = "luma_heartbeats_total";                     // result
inline constexpr std::string_view kHeartbeatLastSuccess = "luma_heartbeat_last_success_timestamp_seconds";
inline constexpr std::string_view kAlerts = "luma_alerts_total";                             // metric, result
inline constexpr std::string_view kWebhookAttempts = "luma_webhook_attempts_total";          // webhook, result
inline constexpr std::string_view kAlertRetriesPending = "luma_alert_retries_pending";
inline constexpr std::string_view kToolCalls = "luma_tool_calls_total";                      // tool, outcome
inline constexpr std::string_view kToolCallDuration = "luma_tool_call_duration_seconds";     // tool
inline constexpr std::string_view kMCPRequests = "luma_mcp_requests_total";                  // code
inline constexpr std::string_view kDeployJobs = "luma_deploy_jobs";                          // status
inline constexpr std::string_view kCPUUsage = "luma_cpu_usage_percent";
inline constexpr std::string_view kMemoryUsage = "luma_memory_usage_percent";
inline constexpr std::string_view kDiskUsage = "luma_disk_usage_percent";
inline constexpr std::string_view kSwapUsage = "luma_swap_usage_percent";
inline constexpr std::string_view kNetworkReceive = "luma_network_receive_kbytes_per_second";
inline constexpr std::string_view kNetworkTransmit = "luma_network_transmit_kbytes_per_second";
inline constexpr std::string_view kLastSample = "luma_monitoring_last_sample_timestamp_seconds";

// Upper bounds, in seconds, of the duration histograms' buckets (+Inf is implied). Tool calls
// range from a /proc read to a package install.
inline constexpr double kDurationBuckets[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                              1,     2.5,  5,     10,   30,  60,   300};
inline constexpr size_t kDurationBucketCount = std::size(kDurationBuckets);

using LabelValues = std::vector<std::string>;

// One series of a counter or gauge family.
struct Sample {
  LabelValues labels;
  double value = 0;
};

// One series of a histogram family: per-bucket counts (not cumulative), one per bound of
// kDurationBuckets plus the +Inf bucket; the sum and count of the observations.
struct HistogramSample {
  LabelValues labels;
  std::vector<uint64_t> buckets;
  double sum = 0;
  uint64_t count = 0;
};

class Registry {
 public:
  // Adds `by` to a counter (created at 0).
  void add(std::string_view family, LabelValues labels, double by = 1);
  // Sets a gauge.
  void set(std::string_view family, LabelValues labels, double value);
  // Records one observation, in seconds, in a histogram.
  void observe(std::string_view family, LabelValues labels, double seconds);

  // A family's counter or gauge series, ordered by label values; empty when none was touched.
  std::vector<Sample> samples(std::string_view family) const;
  // A counter or gauge's value; 0 when the series was never touched.
  double value(std::string_view family, const LabelValues& labels = {}) const;
  std::vector<HistogramSample> histogram(std::string_view family) const;

  // Forgets every series (tests).
  void clear();

 private:
  struct Histogram {
    std::vector<uint64_t> buckets = std::vector<uint64_t>(kDurationBucketCount + 1);
    double sum = 0;
    uint64_t count = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, std::map<LabelValues, double>, std::less<>> values_;
  std::map<std::string, std::map<LabelValues, Histogram>, std::less<>> histograms_;
};

// The process-wide registry.
Registry& registry();

// Seconds since the Unix epoch, as the metrics write times.
double unixSeconds(std::chrono::system_clock::time_point t);

// The result class of one webhook attempt, for kWebhookAttempts: "ok" for a 2xx reply,
// "http_4xx", "http_5xx" or "http_other" for another reply, "error" when no reply came
// (status 0).
std::string_view webhookResult(long status);

}  // namespace luma::telemetry
