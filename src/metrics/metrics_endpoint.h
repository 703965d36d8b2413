// The Prometheus metrics of the service: the text exposition format (version 0.0.4) written from
// what the service already holds (telemetry's tallies, the health state, the build), and the
// plain-HTTP listener that serves it at GET /metrics.
//
// A scrape reads nothing from /proc or the disk and runs no program: it copies the tallies under
// their lock and writes text, on the listener's I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/telemetry.h"
#include "http/http_server.h"

namespace luma {

class HealthState;

// What a scrape reports besides telemetry's tallies.
struct MetricsSources {
  std::chrono::system_clock::time_point startTime;
  // The health status; null: not reported.
  const HealthState* health = nullptr;
  // Open MCP connections; empty: not reported.
  std::function<size_t()> mcpConnections;
  telemetry::Registry* registry = &telemetry::registry();
};

// The whole exposition text. Every family has its HELP and TYPE lines; families without a series
// yet are left out (the monitoring sample until the first cycle).
std::string renderMetrics(const MetricsSources& sources);

// A label value as the format writes it between double quotes: backslash, double quote and line
// feed escaped.
std::string escapeLabelValue(std::string_view value);

// The reply for one request to the metrics listener: GET and HEAD of /metrics get the text
// ("Content-Type: text/plain; version=0.0.4; charset=utf-8"); other methods 405 with
// "Allow: GET, HEAD"; other paths 404.
ServerReply metricsReply(const ServerRequest& request, const MetricsSources& sources);

// Opens the metrics listener at `address` with the limits of `options` (connection cap, time-outs;
// the body limit is lowered to 4 KiB, a scrape sends none). `sources` must outlive the server.
// Errors as HTTPServer::listen.
Result<std::unique_ptr<HTTPServer>> listenMetrics(const ListenAddress& address, const MetricsSources& sources,
                                                  HTTPServerOptions options = {});

}  // namespace luma
