// The service's metrics listener (metrics.listen): opened once the service loop runs, serving
// GET /metrics on a task of its own until stop(). Failures to listen or serve are logged as
// "Metrics server error: ..." and leave the rest of the service running.
//
// Thread safety: start() and stop() may be called from different threads; stop() before start()
// keeps it from listening at all.
#pragma once

#include <memory>
#include <mutex>

#include "config/config.h"
#include "metrics/metrics_endpoint.h"

namespace luma {

class MetricsListener {
 public:
  explicit MetricsListener(MetricsSources sources) : sources_(std::move(sources)) {}

  // Listens on metrics.listen and serves on a detached task, which is left to the process's exit.
  void start(const Config& config);
  void stop();

 private:
  MetricsSources sources_;
  std::mutex mu_;
  bool stopped_ = false;
  std::unique_ptr<HTTPServer> server_;
};

}  // namespace luma
