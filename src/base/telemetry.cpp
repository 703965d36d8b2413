/*
 * Stores totals, current values and duration histograms in two maps under one mutex, keyed by
 * family name and then by label values. Writers create a series at its first bump; readers copy
 * out under the lock, so later bumps do not alter what they returned. Counters and gauges share a
 * map and differ only in being added to or overwritten.
 */
#include "base/telemetry.h"

#include <algorithm>

namespace luma::telemetry {

void Registry::addTo(std::string_view family, LabelValues labels, double by) {
  std::lock_guard lock(mu_);
  // The map's std::less<> comparator lets a view be looked up directly; a string is built only for
  // a family's first series.
  auto it = values_.find(family);
  if (it == values_.end()) it = values_.emplace(std::string(family), std::map<LabelValues, double>()).first;
  // A new series starts at 0 here, so its first bump leaves exactly `by`.
  it->second[std::move(labels)] += by;
}

void Registry::setTo(std::string_view family, LabelValues labels, double value) {
  std::lock_guard lock(mu_);
  auto it = values_.find(family);
  if (it == values_.end()) it = values_.emplace(std::string(family), std::map<LabelValues, double>()).first;
  it->second[std::move(labels)] = value;
}

void Registry::observeIn(std::string_view family, LabelValues labels, double seconds) {
  // Finds the first bound not below `seconds`, so bounds are inclusive: 0.005 falls in bucket 0
  // and 0.007 in bucket 1. A value of 400 exceeds all 14 bounds and gets index 14, the extra +Inf
  // bucket.
  size_t bucket =
      static_cast<size_t>(std::lower_bound(std::begin(kDurationBuckets), std::end(kDurationBuckets), seconds) -
                          std::begin(kDurationBuckets));
  std::lock_guard lock(mu_);
  auto it = histograms_.find(family);
  if (it == histograms_.end()) it = histograms_.emplace(std::string(family), std::map<LabelValues, Histogram>()).first;
  Histogram& h = it->second[std::move(labels)];
  // Bucket, sum and count change in one lock hold, so histogram() never copies a half-recorded
  // observation.
  ++h.buckets[bucket];
  h.sum += seconds;
  ++h.count;
}

std::vector<Sample> Registry::samples(const FamilyInfo& family) const {
  std::vector<Sample> out;
  std::lock_guard lock(mu_);
  auto it = values_.find(family.name);
  if (it == values_.end()) return out;
  out.reserve(it->second.size());
  for (const auto& [labels, value] : it->second) out.push_back({labels, value});
  return out;
}

// Reading creates nothing: an untouched series reads 0 and stays absent from samples().
double Registry::valueOf(std::string_view family, const LabelValues& labels) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(family);
  if (it == values_.end()) return 0;
  auto series = it->second.find(labels);
  return series == it->second.end() ? 0 : series->second;
}

std::vector<HistogramSample> Registry::histogram(const FamilyInfo& family) const {
  std::vector<HistogramSample> out;
  std::lock_guard lock(mu_);
  auto it = histograms_.find(family.name);
  if (it == histograms_.end()) return out;
  for (const auto& [labels, h] : it->second) out.push_back({labels, h.buckets, h.sum, h.count});
  return out;
}

void Registry::clear() {
  std::lock_guard lock(mu_);
  values_.clear();
  histograms_.clear();
}

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: threads may bump it during exit
  return *r;
}

double unixSeconds(std::chrono::system_clock::time_point t) {
  // Microseconds stay exact in a double (nanoseconds since 1970 do not), so the one division
  // rounds once: 1700000000.25 rather than 1700000000.2499998.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  return static_cast<double>(micros) / 1e6;
}

// Replies outside these ranges, such as a 302 redirect, fall through to "http_other".
std::string_view webhookResult(long status) {
  if (status == 0) return "error";
  if (status >= 200 && status <= 299) return "ok";
  if (status >= 400 && status <= 499) return "http_4xx";
  if (status >= 500 && status <= 599) return "http_5xx";
  return "http_other";
}

}  // namespace luma::telemetry
