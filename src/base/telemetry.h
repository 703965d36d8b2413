// Tallies of what the service does, for the metrics endpoint: counters and gauges keyed by a
// family and its label values, and histograms of durations.
//
// Every room bumps the one process-wide registry (registry()) where the thing happens; the
// metrics endpoint reads a snapshot of it. Nothing here reads the system: a bump is a lock, a map
// look-up and an add. Thread-safe: any thread may bump or read at any time.
//
// The families are declared once, in metric_families.h. A bump names its family and gives one
// value per label name, in the declared order: registry().add(kAlerts, {"cpu_usage", "sent"});
// another number of values, or add() on a gauge, does not compile.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/metric_families.h"

namespace luma::telemetry {

// Upper bounds, in seconds, of the duration histograms' buckets (+Inf is implied). Tool calls
// range from a /proc read to a package install.
inline constexpr double kDurationBuckets[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300};
inline constexpr size_t kDurationBucketCount = std::size(kDurationBuckets);

using LabelValues = std::vector<std::string>;

// The label values of one bump of a family with N labels: exactly N texts.
template <size_t N>
class Labels {
 public:
  template <class... V>
  requires(sizeof...(V) == N && (std::is_constructible_v<std::string_view, const V&> && ...)) Labels(const V&... values)
      : values_{std::string(std::string_view(values))...} {}  // NOLINT: implicit on purpose

  LabelValues take() && {
    return LabelValues(std::make_move_iterator(values_.begin()), std::make_move_iterator(values_.end()));
  }

 private:
  std::array<std::string, N> values_;
};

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
  template <size_t N>
  void add(const Counter<N>& family, Labels<N> labels, double by = 1) {
    addTo(family.name, std::move(labels).take(), by);
  }
  // Sets a gauge.
  template <size_t N>
  void set(const Gauge<N>& family, Labels<N> labels, double value) {
    setTo(family.name, std::move(labels).take(), value);
  }
  void set(const Gauge<0>& family, double value) { setTo(family.name, {}, value); }
  // Records one observation, in seconds, in a histogram.
  template <size_t N>
  void observe(const Histogram<N>& family, Labels<N> labels, double seconds) {
    observeIn(family.name, std::move(labels).take(), seconds);
  }

  // A family's counter or gauge series, ordered by label values; empty when none was touched.
  std::vector<Sample> samples(const FamilyInfo& family) const;
  // A counter or gauge's value; 0 when the series was never touched.
  template <Kind K, size_t N>
  requires(K != Kind::Histogram) double value(const Family<K, N>& family, Labels<N> labels) const {
    return valueOf(family.name, std::move(labels).take());
  }
  double value(const Gauge<0>& family) const { return valueOf(family.name, {}); }
  std::vector<HistogramSample> histogram(const FamilyInfo& family) const;

  // Forgets every series (tests).
  void clear();

 private:
  struct Histogram {
    std::vector<uint64_t> buckets = std::vector<uint64_t>(kDurationBucketCount + 1);
    double sum = 0;
    uint64_t count = 0;
  };
  void addTo(std::string_view family, LabelValues labels, double by);
  void setTo(std::string_view family, LabelValues labels, double value);
  void observeIn(std::string_view family, LabelValues labels, double seconds);
  double valueOf(std::string_view family, const LabelValues& labels) const;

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
