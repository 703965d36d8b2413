#include "metrics/metrics_endpoint.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "config/build_info.h"
#include "monitoring/health_status.h"

namespace luma {
namespace {

namespace t = telemetry;

enum class Kind { Counter, Gauge, Histogram };

// One family as written: name, type, help text, label names in the registry's order.
struct Family {
  std::string_view name;
  Kind kind;
  std::string_view help;
  std::vector<std::string_view> labels;
};

// The families kept in telemetry's registry, in output order.
const std::vector<Family>& registryFamilies() {
  static const std::vector<Family> families = {
      {t::kHeartbeats, Kind::Counter, "Heartbeats attempted, by result (ok, error).", {"result"}},
      {t::kHeartbeatLastSuccess, Kind::Gauge, "Unix time of the last heartbeat delivered; 0 before the first.", {}},
      {t::kAlerts, Kind::Counter, "Alerts raised, by metric and result (sent, failed, unsent: no webhook URL).",
       {"metric", "result"}},
      {t::kWebhookAttempts, Kind::Counter,
       "Webhook POSTs, by webhook (heartbeat, alert) and result (ok, error, http_4xx, http_5xx, http_other).",
       {"webhook", "result"}},
      {t::kAlertRetriesPending, Kind::Gauge, "Alert POSTs waiting for a retry.", {}},
      {t::kToolCalls, Kind::Counter, "MCP tool calls, by tool and outcome (ok, tool_error, rpc_error, busy).",
       {"tool", "outcome"}},
      {t::kToolCallDuration, Kind::Histogram, "Duration of MCP tool calls that ran, by tool.", {"tool"}},
      {t::kMCPRequests, Kind::Counter, "MCP HTTP requests answered by the server's handler, by status code.",
       {"code"}},
      {t::kDeployJobs, Kind::Gauge, "Deploy jobs held, by status.", {"status"}},
      {t::kCPUUsage, Kind::Gauge, "CPU usage of the last monitoring sample, percent.", {}},
      {t::kMemoryUsage, Kind::Gauge, "Memory usage of the last monitoring sample, percent.", {}},
      {t::kDiskUsage, Kind::Gauge, "Root file system usage of the last monitoring sample, percent.", {}},
      {t::kSwapUsage, Kind::Gauge, "Swap usage of the last monitoring sample, percent.", {}},
      {t::kNetworkReceive, Kind::Gauge, "Network receive rate of the last monitoring sample, KB/s.", {}},
      {t::kNetworkTransmit, Kind::Gauge, "Network transmit rate of the last monitoring sample, KB/s.", {}},
      {t::kLastSample, Kind::Gauge, "Unix time of the last monitoring sample.", {}},
  };
  return families;
}

// Series that exist from the start, so that rates and alert rules see them before the first
// event.
void seedDefaults(std::string_view family, std::vector<t::Sample>& samples) {
  auto ensure = [&](t::LabelValues labels) {
    for (const auto& s : samples)
      if (s.labels == labels) return;
    samples.push_back({std::move(labels), 0});
  };
  if (family == t::kHeartbeats) {
    ensure({"error"});
    ensure({"ok"});
  } else if (family == t::kHeartbeatLastSuccess) {
    ensure({});
  }
  std::sort(samples.begin(), samples.end(), [](const auto& a, const auto& b) { return a.labels < b.labels; });
}

// A sample value: integers without a fraction, others in the shortest form that reads back.
void appendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

void appendLabels(std::string& out, const std::vector<std::string_view>& names, const t::LabelValues& values,
                  std::string_view extraName = {}, std::string_view extraValue = {}) {
  if (names.empty() && extraName.empty()) return;
  out += '{';
  bool first = true;
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (!first) out += ',';
    first = false;
    out.append(names[i]).append("=\"").append(escapeLabelValue(values[i])).append("\"");
  }
  if (!extraName.empty()) {
    if (!first) out += ',';
    out.append(extraName).append("=\"").append(extraValue).append("\"");
  }
  out += '}';
}

void appendHeader(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void appendSimple(std::string& out, std::string_view name, std::string_view type, std::string_view help, double v) {
  appendHeader(out, name, type, help);
  out.append(name).append(" ");
  appendValue(out, v);
  out += '\n';
}

void appendHistogram(std::string& out, const Family& f, const std::vector<t::HistogramSample>& series) {
  appendHeader(out, f.name, "histogram", f.help);
  std::string bucket = std::string(f.name) + "_bucket";
  for (const auto& s : series) {
    uint64_t cumulative = 0;
    for (size_t i = 0; i <= t::kDurationBucketCount; ++i) {
      cumulative += i < s.buckets.size() ? s.buckets[i] : 0;
      std::string le = i < t::kDurationBucketCount ? fmt::format("{}", t::kDurationBuckets[i]) : "+Inf";
      out.append(bucket);
      appendLabels(out, f.labels, s.labels, "le", le);
      fmt::format_to(std::back_inserter(out), " {}\n", cumulative);
    }
    out.append(f.name).append("_sum");
    appendLabels(out, f.labels, s.labels);
    out += ' ';
    appendValue(out, s.sum);
    out += '\n';
    out.append(f.name).append("_count");
    appendLabels(out, f.labels, s.labels);
    fmt::format_to(std::back_inserter(out), " {}\n", s.count);
  }
}

}  // namespace

std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string renderMetrics(const MetricsSources& sources) {
  std::string out;
  out.reserve(8192);

  appendHeader(out, "luma_build_info", "gauge", "Build of the running luma: version, commit, channel; always 1.");
  out.append("luma_build_info");
  appendLabels(out, {"version", "commit", "channel"}, {build::version, build::commit, build::channel});
  out.append(" 1\n");
  appendSimple(out, "luma_start_time_seconds", "gauge", "Unix time at which the service started.",
               t::unixSeconds(sources.startTime));
  if (sources.health) {
    appendHeader(out, "luma_health_status", "gauge", "Health status: 1 for the current one (OK, ALARM, RECOVERY).");
    HealthStatus current = sources.health->current();
    for (HealthStatus s : {HealthStatus::OK, HealthStatus::ALARM, HealthStatus::RECOVERY}) {
      out.append("luma_health_status");
      appendLabels(out, {"status"}, {toString(s)});
      out.append(s == current ? " 1\n" : " 0\n");
    }
  }
  if (sources.mcpConnections) {
    appendSimple(out, "luma_mcp_connections", "gauge", "MCP connections open.",
                 static_cast<double>(sources.mcpConnections()));
  }

  const t::Registry& registry = *sources.registry;
  for (const Family& f : registryFamilies()) {
    if (f.kind == Kind::Histogram) {
      std::vector<t::HistogramSample> series = registry.histogram(f.name);
      if (!series.empty()) appendHistogram(out, f, series);
      continue;
    }
    std::vector<t::Sample> samples = registry.samples(f.name);
    seedDefaults(f.name, samples);
    if (samples.empty()) continue;
    appendHeader(out, f.name, f.kind == Kind::Counter ? "counter" : "gauge", f.help);
    for (const auto& s : samples) {
      out.append(f.name);
      appendLabels(out, f.labels, s.labels);
      out += ' ';
      appendValue(out, s.value);
      out += '\n';
    }
  }
  return out;
}

ServerReply metricsReply(const ServerRequest& request, const MetricsSources& sources) {
  ServerReply res;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  if (request.path != "/metrics") {
    res.status = 404;
    res.body = "404 page not found\n";
  } else if (request.method != "GET" && request.method != "HEAD") {
    res.status = 405;
    res.headers.set("Allow", "GET, HEAD");
    res.body = "405 method not allowed\n";
  } else {
    res.status = 200;
    res.headers.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    res.body = renderMetrics(sources);
  }
  return res;
}

Result<std::unique_ptr<HTTPServer>> listenMetrics(const ListenAddress& address, const MetricsSources& sources,
                                                  HTTPServerOptions options) {
  options.bodyLimit = 4096;
  options.withholdBody = {};
  return HTTPServer::listen(
      address, [&sources](const ServerRequest& req, ReplyFunction reply) { reply(metricsReply(req, sources)); },
      std::move(options));
}

}  // namespace luma
