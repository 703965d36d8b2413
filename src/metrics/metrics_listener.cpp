/*
 * Opens the metrics server and runs it on a detached thread. start() gives up with a log line when
 * the address or the listening fails. mu_ puts start() and stop() in order, and stopped_ makes a
 * start() that comes after stop() do nothing.
 */
#include "metrics/metrics_listener.h"

#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/log.h"

namespace luma {

void MetricsListener::start(const Config& config) {
  Result<ListenAddress> address = parseListenAddress(config.Metrics.Listen);
  if (!address) {
    log::print("Metrics server error: {}", escapeControl(address.error().message()));
    return;
  }
  HTTPServerOptions options;
  options.maxConnections = kMetricsMaxConnections;
  options.idleTimeout = kMetricsIdleTimeout;
  // Held until the thread has been launched, so stop() finds either no server or one that is
  // already listening.
  std::lock_guard lock(mu_);
  if (stopped_) return;
  Result<std::unique_ptr<HTTPServer>> listening = listenMetrics(*address, sources_, options);
  if (!listening) {
    log::print("Metrics server error: {}", escapeControl(listening.error().message()));
    return;
  }
  server_ = std::move(*listening);
  log::print("Serving Prometheus metrics on {}:{}/metrics",
             address->host.find(':') != std::string::npos ? "[" + address->host + "]" : address->host, server_->port());
  try {
    // The thread holds a bare pointer to the server that server_ owns, so this object must outlive
    // serve().
    std::thread([server = server_.get()] {
      if (Status s = server->serve(); !s && s.error().kind() != ErrorKind::Closed)
        log::print("Metrics server error: {}", s.error().message());
    }).detach();
  } catch (const std::system_error& e) {
    log::print("Failed to start metrics server task: {}", e.what());
  }
}

// Does not wait for the serving thread, and keeps server_ because that thread may still be using
// it.
void MetricsListener::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (server_) server_->stop();
}

}  // namespace luma
