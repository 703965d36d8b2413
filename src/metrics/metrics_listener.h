// The service's metrics listener (metrics.listen): opened once the service loop runs, serving
// GET /metrics on a task of its own until stop(). Failures to listen or serve are logged as
// "Metrics server error: ..." and leave the rest of the service running.
//
// Its limits are its own, whatever the MCP port's settings: at most kMetricsMaxConnections
// connections open at once, a kept-alive connection closed after kMetricsIdleTimeout without a
// request, a request body of at most 4 KiB (a scrape sends none), and the transport's request and
// write time-outs (30 s each).
//
// Thread safety: start() and stop() may be called from different threads; stop() before start()
// keeps it from listening at all.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include "config/config.h"
#include "metrics/metrics_endpoint.h"

namespace luma {

inline constexpr size_t kMetricsMaxConnections = 4096;
inline constexpr std::chrono::seconds kMetricsIdleTimeout{60};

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
