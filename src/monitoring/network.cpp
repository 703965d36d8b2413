/*
 * Turns byte counters into rates, compares them with a rolling mean and raises an alert once a
 * deviation has lasted long enough. collectNetworkStats yields the rates that reach checkNetwork
 * inside a SystemMetrics sample; checkNetwork adds them to the window, judges both directions and
 * moves the deviation state. snapshot copies that state out. mu_ is not recursive, so the methods
 * that lock it must not call one another.
 */
#include "monitoring/network.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "monitoring/units.h"

namespace luma {
namespace {

// The mean of each direction over the window; 0 and 0 for an empty one.
template <class Window>
NetworkRates averageOf(const Window& window) {
  NetworkRates avg;
  if (window.empty()) return avg;
  for (const NetworkSample& s : window) {
    avg.InKBps += s.InKBps;
    avg.OutKBps += s.OutKBps;
  }
  avg.InKBps /= static_cast<double>(window.size());
  avg.OutKBps /= static_cast<double>(window.size());
  return avg;
}

}  // namespace

double ratioToAverage(double current, double average) { return average > 0 ? current / average : 0; }

Deviation judgeDeviation(double current, double average, double threshold) {
  // Returning here keeps a ratio of 0 from counting as a deviation under a negative threshold; the
  // negated test also catches a NaN average.
  if (!(average > 0)) return {};
  double multiplier = ratioToAverage(current, average);
  return {multiplier, multiplier > threshold};
}

Deviation compareWithMultipleOfAverage(double current, double average, double multiple) {
  // Multiplying instead of testing the ratio is what lets an average of 0 count: 5 KB/s against 0
  // gives multiplier 0 but 5 > 0, so deviating is true.
  return {ratioToAverage(current, average), current > multiple * average};
}

boost::json::value toJSON(const NetworkDetails& d) {
  json::object o;
  o["current_in_kbps"] = d.CurrentInKBps;
  o["current_out_kbps"] = d.CurrentOutKBps;
  o["baseline_in_kbps"] = d.BaselineInKBps;
  o["baseline_out_kbps"] = d.BaselineOutKBps;
  o["deviation_in"] = d.DeviationIn;
  o["deviation_out"] = d.DeviationOut;
  o["duration"] = d.Duration;
  o["interfaces"] = json::stringArray(d.Interfaces);
  return o;
}

Result<NetworkRates> NetworkMonitor::collectNetworkStats() {
  std::lock_guard lock(mu_);
  Result<std::optional<host::NetCounters>> totals = source_.netTotals();
  if (!totals) return wrap("failed to get network stats", totals.error());
  if (!*totals) return Error("no network interface found");
  const host::NetCounters& now = **totals;
  auto takenAt = clock_.steadyNow();

  NetworkRates rates;
  if (takenAt_) {
    double elapsed = std::chrono::duration<double>(takenAt - *takenAt_).count();
    // Two readings at the same clock instant would otherwise divide by zero.
    if (elapsed > 0) {
      // Counters that went down (an interface vanished, a reset) give no meaningful rate: 0.
      if (now.bytesRecv >= bytesRecv_)
        rates.InKBps = static_cast<double>(now.bytesRecv - bytesRecv_) * kPerKiB / elapsed;
      // Each direction is tested on its own; without the test the unsigned subtraction would wrap
      // to a huge rate.
      if (now.bytesSent >= bytesSent_)
        rates.OutKBps = static_cast<double>(now.bytesSent - bytesSent_) * kPerKiB / elapsed;
    }
  }
  // Stored even when a counter went down, so that the next reading measures from the new, lower
  // total.
  bytesRecv_ = now.bytesRecv;
  bytesSent_ = now.bytesSent;
  takenAt_ = takenAt;
  return rates;
}

void NetworkMonitor::updateNetworkBaseline(const Config& config, double inKBps, double outKBps) {
  window_.push_back({clock_.now(), inKBps, outKBps});
  // A negative setting becomes 0; cast directly, it would turn into a huge limit and the window
  // would grow without end. With a limit below 3, checkNetwork stops at its minimum of three
  // samples and raises no alert.
  auto limit = static_cast<size_t>(std::max<int64_t>(config.Monitoring.Network.BaselineWindow, 0));
  while (window_.size() > limit) window_.pop_front();
}

std::optional<Alert> NetworkMonitor::checkNetwork(const SystemMetrics& sample, const Config& config) {
  const auto& net = config.Monitoring.Network;
  // A sample without incoming traffic, such as a first or failed reading, changes neither the
  // window nor a running deviation.
  if (!net.Enabled || !(sample.NetworkInKBps > 0)) return std::nullopt;

  std::lock_guard lock(mu_);
  // The sample joins the window before the mean is taken, so it counts in its own baseline: after
  // 10 and 10, a reading of 100 gives a mean of 40 and a ratio of 2.5, not 10.
  updateNetworkBaseline(config, sample.NetworkInKBps, sample.NetworkOutKBps);
  size_t n = window_.size();
  if (n < 3) return std::nullopt;

  NetworkRates avg = averageOf(window_);
  double avgIn = avg.InKBps, avgOut = avg.OutKBps;
  Deviation in = judgeDeviation(sample.NetworkInKBps, avgIn, net.DeviationMultiplier);
  Deviation out = judgeDeviation(sample.NetworkOutKBps, avgOut, net.DeviationMultiplier);
  double devIn = in.multiplier, devOut = out.multiplier;
  bool deviating = in.deviating || out.deviating;
  auto now = clock_.steadyNow();

  if (!deviating) {
    // deviationStart_ is set exactly while inDeviation_ is true, so it can be dereferenced here;
    // change the two together.
    if (inDeviation_) {
      log::print("Network traffic returned to normal after {}", formatDuration(roundToSecond(now - *deviationStart_)));
      inDeviation_ = false;
      deviationStart_.reset();
    }
    return std::nullopt;
  }

  if (!inDeviation_) {
    inDeviation_ = true;
    deviationStart_ = now;
    log::print(
        "Network traffic deviation started - In: {:.2f}X baseline ({:.2f} KB/s), Out: {:.2f}X baseline ({:.2f} KB/s)",
        devIn, avgIn, devOut, avgOut);
  }
  auto elapsed = now - *deviationStart_;
  auto limit = std::chrono::seconds(net.DurationSeconds);
  // With DurationSeconds 120 and deviating samples at 0, 60 and 120 s, the third one passes. One
  // normal sample in between restarts the count.
  if (elapsed < limit) return std::nullopt;

  std::string lasted = formatDuration(roundToSecond(elapsed));
  log::print("Network traffic deviation persisted for {} (threshold: {}) - sending alert", lasted,
             formatDuration(limit));
  NetworkDetails details{sample.NetworkInKBps, sample.NetworkOutKBps, avgIn, avgOut, devIn, devOut, lasted, {}};
  // A failed interface listing does not hold back the alert; its list just stays empty.
  if (auto interfaces = source_.netPerInterface(); interfaces.ok())
    for (const auto& i : *interfaces) details.Interfaces.push_back(i.name);

  Alert alert = alertFor(sample, AlertType::TrafficAnomaly, "network_traffic");
  alert.CurrentValue = devIn >= devOut ? devIn : devOut;
  alert.Threshold = net.DeviationMultiplier;
  alert.Message = fmt::format(
      "Network traffic anomaly: In={:.2f}X baseline ({:.2f}\u2192{:.2f} KB/s), Out={:.2f}X baseline "
      "({:.2f}\u2192{:.2f} KB/s) for {}",
      devIn, avgIn, sample.NetworkInKBps, devOut, avgOut, sample.NetworkOutKBps, lasted);
  alert.Details = toJSON(details);

  // Traffic that goes on deviating starts a new period at the next sample, so a further alert
  // needs the full duration again.
  inDeviation_ = false;
  deviationStart_.reset();
  return alert;
}

NetworkBaselineSnapshot NetworkMonitor::snapshot() {
  std::lock_guard lock(mu_);
  NetworkBaselineSnapshot s;
  s.window.assign(window_.begin(), window_.end());
  s.average = averageOf(window_);
  s.inDeviation = inDeviation_;
  if (inDeviation_ && deviationStart_) s.deviationElapsed = clock_.steadyNow() - *deviationStart_;
  return s;
}

}  // namespace luma
