// Network throughput and its anomaly detection: the previous counter reading, the rolling
// baseline window and the two-state deviation machine, all under one lock (mu_).
//
// Shared by overlapping monitoring cycles and the network_traffic tool. Every method takes the
// lock itself and holds no other lock meanwhile; none is held across another call into here.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "base/error.h"
#include "base/time.h"
#include "host/metrics_source.h"
#include "monitoring/alert.h"
#include "monitoring/metrics.h"

namespace luma {

struct NetworkSample {
  std::chrono::system_clock::time_point Timestamp;
  double InKBps = 0;
  double OutKBps = 0;
};

struct NetworkDetails {
  double CurrentInKBps = 0;
  double CurrentOutKBps = 0;
  double BaselineInKBps = 0;
  double BaselineOutKBps = 0;
  double DeviationIn = 0;
  double DeviationOut = 0;
  std::string Duration;
  std::vector<std::string> Interfaces;  // [] when empty
};

boost::json::value toJSON(const NetworkDetails& d);

// One direction's reading against the baseline average: current / average, or 0 when the average
// is not positive (an empty window, or nothing sent or received in it).
double ratioToAverage(double current, double average);

struct Deviation {
  double multiplier = 0;  // ratioToAverage
  bool deviating = false;
};

// The monitoring cycle's test: the reading deviates when its ratio to the average exceeds the
// threshold. An average of 0 gives no measure: ratio 0 and no deviation, whatever the threshold.
Deviation judgeDeviation(double current, double average, double threshold);

// The network_traffic tool's flag: the reading is above `multiple` times the average. Unlike the
// cycle's test, an average of 0 makes any positive reading deviate; the ratio is reported as above.
Deviation compareWithMultipleOfAverage(double current, double average, double multiple);

// A copy of the window, its averages (0 and 0 when empty) and the deviation state, for the
// network_traffic tool.
struct NetworkBaselineSnapshot {
  std::vector<NetworkSample> window;
  NetworkRates average;
  bool inDeviation = false;
  std::optional<std::chrono::steady_clock::duration> deviationElapsed;  // set while deviating
};

class NetworkMonitor {
 public:
  NetworkMonitor(host::MetricsSource& source, Clock& clock) : source_(source), clock_(clock) {}

  // Throughput in KB/s since the previous reading by anyone; 0 and 0 for the first reading.
  // A counter total below the previous one gives 0 for that direction. Errors:
  // "failed to get network stats: ...", "no network interface found" (the reading is kept).
  Result<NetworkRates> collectNetworkStats();

  // The network check of one cycle: adds the sample to the window and judges the deviation;
  // returns the alert when a deviation has lasted duration_seconds.
  std::optional<Alert> checkNetwork(const SystemMetrics& sample, const Config& config);

  NetworkBaselineSnapshot snapshot();

 private:
  // Appends one sample and trims the window to baseline_window entries. Caller holds mu_.
  void updateNetworkBaseline(const Config& config, double inKBps, double outKBps);

  host::MetricsSource& source_;
  Clock& clock_;
  std::mutex mu_;  // guards every member below
  // The last counter reading.
  uint64_t bytesRecv_ = 0;
  uint64_t bytesSent_ = 0;
  std::optional<std::chrono::steady_clock::time_point> takenAt_;
  // The baseline window and the deviation state.
  std::deque<NetworkSample> window_;
  std::optional<std::chrono::steady_clock::time_point> deviationStart_;
  bool inDeviation_ = false;
};

}  // namespace luma
