// The metric families of the service, each declared once: name, kind, help text, label names, and
// the series that exist before their first bump.
//
// A family's type carries its kind and its number of labels (Counter<2>, Gauge<0>, ...), so that
// a bump (telemetry.h) compiles only with that many label values and the matching operation
// (add a counter, set a gauge, observe a histogram). kFamilies lists every family in the order of
// the exposition text; the metrics endpoint writes it by walking that list.
//
// Adding a metric: a declaration below, its entry in kFamilies where it should appear in the
// text, and its bump where the thing happens. Label values must come from small fixed sets (a
// tool of the catalog, an HTTP status, a result class), never from client text.
//
// Why names of the service's domain stand in base/: a family is bumped where its thing happens,
// in heartbeat, monitoring, tools and mcp alike, and its type must be seen there for the bump to
// be checked while it compiles; base is the one room below all of them (they may not include one
// another). The declarations are plain data (texts and label names) and include nothing of the
// rooms that bump them, so base still knows nothing of the others.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace luma::telemetry {

enum class Kind { Counter, Gauge, Histogram };

// Where the values of a family come from: the registry's tallies, or the metrics endpoint's own
// sources (the build, the start time, the health state, the open MCP connections).
enum class Source { Registry, Endpoint };

// A family as the endpoint reads it, whatever its number of labels.
struct FamilyInfo {
  std::string_view name;
  Kind kind;
  std::string_view help;
  std::span<const std::string_view> labels;
  std::span<const std::string_view> startValues;
  bool startsAtZero;
  Source source;
};

template <Kind K, size_t N>
struct Family {
  std::string_view name;
  std::string_view help;
  std::array<std::string_view, N> labels = {};
  // Series written at 0 until their first bump, so that rates and alert rules see them from the
  // start: for a family with one label, one series per value listed; for a family without
  // labels, its one series when startsAtZero.
  std::span<const std::string_view> startValues = {};
  bool startsAtZero = false;
  Source source = Source::Registry;

  constexpr operator FamilyInfo() const { return {name, K, help, labels, startValues, startsAtZero, source}; }
};

template <size_t N>
using Counter = Family<Kind::Counter, N>;
template <size_t N>
using Gauge = Family<Kind::Gauge, N>;
template <size_t N>
using Histogram = Family<Kind::Histogram, N>;

// --- The families ------------------------------------------------------------------------------

inline constexpr Gauge<3> kBuildInfo{.name = "luma_build_info",
                                     .help = "Build of the running luma: version, commit, channel; always 1.",
                                     .labels = {"version", "commit", "channel"},
                                     .source = Source::Endpoint};
inline constexpr Gauge<0> kStartTime{
    .name = "luma_start_time_seconds", .help = "Unix time at which the service started.", .source = Source::Endpoint};
inline constexpr Gauge<1> kHealthStatus{.name = "luma_health_status",
                                        .help = "Health status: 1 for the current one (OK, ALARM, RECOVERY).",
                                        .labels = {"status"},
                                        .source = Source::Endpoint};
inline constexpr Gauge<0> kMCPConnections{
    .name = "luma_mcp_connections", .help = "MCP connections open.", .source = Source::Endpoint};

inline constexpr std::string_view kHeartbeatResults[] = {"error", "ok"};
inline constexpr Counter<1> kHeartbeats{.name = "luma_heartbeats_total",
                                        .help = "Heartbeats attempted, by result (ok, error).",
                                        .labels = {"result"},
                                        .startValues = kHeartbeatResults};
inline constexpr Gauge<0> kHeartbeatLastSuccess{
    .name = "luma_heartbeat_last_success_timestamp_seconds",
    .help = "Unix time of the last heartbeat delivered; 0 before the first.",
    .startsAtZero = true};
inline constexpr Counter<2> kAlerts{
    .name = "luma_alerts_total",
    .help = "Alerts raised, by metric and result (sent, failed, unsent: no webhook URL).",
    .labels = {"metric", "result"}};
inline constexpr Counter<2> kWebhookAttempts{
    .name = "luma_webhook_attempts_total",
    .help =
        "Webhook POSTs, by webhook (heartbeat, alert, alertmanager) and result (ok, error, http_4xx, http_5xx, "
        "http_other).",
    .labels = {"webhook", "result"}};
inline constexpr Gauge<0> kAlertRetriesPending{.name = "luma_alert_retries_pending",
                                               .help = "Alert POSTs waiting for a retry."};
inline constexpr Counter<2> kToolCalls{.name = "luma_tool_calls_total",
                                       .help = "MCP tool calls, by tool and outcome (ok, tool_error, rpc_error, busy).",
                                       .labels = {"tool", "outcome"}};
inline constexpr Histogram<1> kToolCallDuration{.name = "luma_tool_call_duration_seconds",
                                                .help = "Duration of MCP tool calls that ran, by tool.",
                                                .labels = {"tool"}};
inline constexpr Counter<1> kMCPRequests{.name = "luma_mcp_requests_total",
                                         .help = "MCP HTTP requests answered by the server's handler, by status code.",
                                         .labels = {"code"}};
inline constexpr Gauge<1> kDeployJobs{
    .name = "luma_deploy_jobs", .help = "Deploy jobs held, by status.", .labels = {"status"}};
inline constexpr Gauge<0> kCPUUsage{.name = "luma_cpu_usage_percent",
                                    .help = "CPU usage of the last monitoring sample, percent."};
inline constexpr Gauge<0> kMemoryUsage{.name = "luma_memory_usage_percent",
                                       .help = "Memory usage of the last monitoring sample, percent."};
inline constexpr Gauge<0> kDiskUsage{.name = "luma_disk_usage_percent",
                                     .help = "Root file system usage of the last monitoring sample, percent."};
inline constexpr Gauge<0> kSwapUsage{.name = "luma_swap_usage_percent",
                                     .help = "Swap usage of the last monitoring sample, percent."};
inline constexpr Gauge<0> kNetworkReceive{.name = "luma_network_receive_kbytes_per_second",
                                          .help = "Network receive rate of the last monitoring sample, KB/s."};
inline constexpr Gauge<0> kNetworkTransmit{.name = "luma_network_transmit_kbytes_per_second",
                                           .help = "Network transmit rate of the last monitoring sample, KB/s."};
inline constexpr Gauge<0> kLastSample{.name = "luma_monitoring_last_sample_timestamp_seconds",
                                      .help = "Unix time of the last monitoring sample."};

// Every family, in the order of the exposition text.
inline constexpr FamilyInfo kFamilies[] = {
    kBuildInfo,       kStartTime,       kHealthStatus,        kMCPConnections, kHeartbeats,       kHeartbeatLastSuccess,
    kAlerts,          kWebhookAttempts, kAlertRetriesPending, kToolCalls,      kToolCallDuration, kMCPRequests,
    kDeployJobs,      kCPUUsage,        kMemoryUsage,         kDiskUsage,      kSwapUsage,        kNetworkReceive,
    kNetworkTransmit, kLastSample,
};

// --- The list's own check, made while compiling ------------------------------------------------

namespace detail {

inline void familyError(const char* /*why*/) {}  // not constexpr: a broken entry stops the build here

constexpr bool isName(std::string_view s) {
  if (s.empty() || (s.front() >= '0' && s.front() <= '9')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

constexpr bool checkFamilies() {
  for (size_t i = 0; i < std::size(kFamilies); ++i) {
    const FamilyInfo& f = kFamilies[i];
    if (!f.name.starts_with("luma_") || !isName(f.name)) familyError("a family name is not luma_[a-z0-9_]+");
    if (f.help.empty()) familyError("a family has no help text");
    for (std::string_view label : f.labels)
      if (!isName(label) || label == "le") familyError("a label name is not [a-z0-9_]+ (or is le)");
    if (!f.startValues.empty() && (f.labels.size() != 1 || f.kind == Kind::Histogram))
      familyError("start values belong to a counter or gauge with one label");
    if (f.startsAtZero && !f.labels.empty()) familyError("startsAtZero is for a family without labels");
    if ((!f.startValues.empty() || f.startsAtZero) && f.source != Source::Registry)
      familyError("only the registry's families start at zero");
    for (size_t j = 0; j < i; ++j)
      if (kFamilies[j].name == f.name) familyError("a family is listed twice");
  }
  return true;
}

static_assert(checkFamilies());

}  // namespace detail

}  // namespace luma::telemetry
