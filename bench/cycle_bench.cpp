// CPU time (user + system) of one monitoring cycle on the live host, waits excluded: the cycle's
// waits (the 1 s CPU window, the 10 s pauses between verification samples) cost no CPU, and the
// verification pauses are skipped so that a run takes seconds. The log goes to /dev/null and no
// alert is posted (no webhook URL), so the figure is the sampling, the checks, the verification
// and the four process and partition listings of the alerts.
//
// Prints one line per case:  <case> runs=<n> median_cpu_ms=<x> min_cpu_ms=<y> alerts=<k>
// Usage: luma_bench_cycle [runs]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/config.h"
#include "base/log.h"
#include "base/time.h"
#include "monitoring/health_status.h"
#include "host/metrics_source.h"
#include "monitoring/cycle.h"
#include "monitoring/network.h"

namespace {

// Real time, but the verification pauses return at once.
class NoWaitClock : public luma::Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steadyNow() override { return std::chrono::steady_clock::now(); }
  void sleepFor(std::chrono::nanoseconds) override {}
};

double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  if (runs < 1) runs = 1;
  size_t alertLines = 0;
  luma::log::setSinkForTesting([&alertLines](std::string_view line) {
    if (line.starts_with("ALERT: ")) ++alertLines;
  });

  struct Case {
    const char* name;
    double threshold;  // every metric's
  } cases[] = {{"cycle_no_breach", 1000}, {"cycle_all_breach", -1}};
  NoWaitClock clock;
  for (const auto& c : cases) {
    luma::Config config;
    config.Server.ID = "bench";
    config.Monitoring.Enabled = true;
    config.Monitoring.IntervalSeconds = 60;
    config.Monitoring.Thresholds = {c.threshold, c.threshold, c.threshold, c.threshold};
    luma::HealthState health(clock);
    luma::NetworkMonitor network(luma::host::liveMetrics(), clock);
    luma::Monitor monitor(config, health, network, luma::host::liveMetrics(), clock);
    std::vector<double> cpu;
    alertLines = 0;
    for (int i = 0; i < runs; ++i) {
      double start = cpuMs();
      if (luma::Status s = monitor.performMonitoring(); !s) {
        std::fprintf(stderr, "cycle failed: %s\n", s.error().message().c_str());
        return 1;
      }
      cpu.push_back(cpuMs() - start);
    }
    std::sort(cpu.begin(), cpu.end());
    std::printf("%s runs=%d median_cpu_ms=%.3f min_cpu_ms=%.3f alerts=%zu\n", c.name, runs, cpu[cpu.size() / 2], cpu[0],
                alertLines / static_cast<size_t>(runs));
  }
  return 0;
}
