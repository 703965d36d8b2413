/*
 * Answers scrapes with the Prometheus text page. metricsReply picks the status from the path and
 * then the method, and only a good request goes on to renderMetrics. That walks the family table
 * in order and hands each family to the endpoint branch, whose values come from MetricsSources, or
 * to the registry branch, which works on the registry's samples. Both branches append to one
 * string, which becomes the reply's body. No text is kept between scrapes, so each one is rendered
 * anew.
 */
#include "metrics/metrics_endpoint.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "config/build_info.h"
#include "monitoring/health_status.h"

namespace luma {
namespace {

namespace t = telemetry;

// Series that exist from the start (the family's startValues or startsAtZero), so that rates
// and alert rules see them before the first event.
void addStartSeries(const t::FamilyInfo& family, std::vector<t::Sample>& samples) {
  // Adds a zero only when no sample carries these labels yet, so a real count is left alone: with
  // start values "a" and "b" and "a" already at 3, the result is a=3, b=0.
  auto ensure = [&](t::LabelValues labels) {
    for (const auto& s : samples)
      if (s.labels == labels) return;
    samples.push_back({std::move(labels), 0});
  };
  // Each start value becomes a label set of one element, so it fits families with a single label.
  for (std::string_view value : family.startValues) ensure({std::string(value)});
  // The empty label set stands for the one series of a family without labels.
  if (family.startsAtZero) ensure({});
  // The zeros were appended at the end; sorting keeps the page's order independent of which series
  // have been counted so far.
  std::sort(samples.begin(), samples.end(), [](const auto& a, const auto& b) { return a.labels < b.labels; });
}

// A sample value: integers without a fraction, others in the shortest form that reads back.
void appendValue(std::string& out, double v) {
  // The format spells these NaN, +Inf and -Inf, while fmt would write "nan" and "inf", so they are
  // handled before it.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// Writes {name="value",...} with the extra pair last. Names and values are paired by position,
// stopping at the shorter list. extraValue is written unescaped, so it must hold no quote,
// backslash or line feed; the bucket bounds passed here are numbers or "+Inf".
void appendLabels(std::string& out, std::span<const std::string_view> names, const t::LabelValues& values,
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
    // Without ordinary labels the extra pair comes first and takes no comma, as in {le="0.5"}.
    if (!first) out += ',';
    out.append(extraName).append("=\"").append(extraValue).append("\"");
  }
  out += '}';
}

std::string_view typeName(t::Kind kind) {
  switch (kind) {
    case t::Kind::Counter:
      return "counter";
    case t::Kind::Gauge:
      return "gauge";
    case t::Kind::Histogram:
      return "histogram";
  }
  return "untyped";
}

// The help text goes out as it stands, so a family's help must stay on one line: a line feed in it
// would start a broken line.
void appendHeader(std::string& out, const t::FamilyInfo& f) {
  out.append("# HELP ").append(f.name).append(" ").append(f.help).append("\n");
  out.append("# TYPE ").append(f.name).append(" ").append(typeName(f.kind)).append("\n");
}

void appendSample(std::string& out, const t::FamilyInfo& f, const t::LabelValues& labels, double v) {
  out.append(f.name);
  appendLabels(out, f.labels, labels);
  out += ' ';
  appendValue(out, v);
  out += '\n';
}

// Buckets are stored as separate counts but written as running totals, as the format requires. Own
// counts of 2, 3, 0 and 1 come out as 2, 5, 5 and 6.
void appendHistogram(std::string& out, const t::FamilyInfo& f, const std::vector<t::HistogramSample>& series) {
  appendHeader(out, f);
  std::string bucket = std::string(f.name) + "_bucket";
  for (const auto& s : series) {
    uint64_t cumulative = 0;
    // One turn more than there are bounds: the last is the +Inf bucket, for durations above every
    // bound. A bucket missing from the sample counts as 0.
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
    // The format expects this to equal the +Inf bucket. It comes from the sample and not from
    // `cumulative`, so the registry has to keep the two in step.
    fmt::format_to(std::back_inserter(out), " {}\n", s.count);
  }
}

// A family whose values come from the endpoint's sources; nothing when its source is absent.
void appendEndpointFamily(std::string& out, const t::FamilyInfo& f, const MetricsSources& sources) {
  // Families are matched by name, and one that matches no branch writes nothing: a new family with
  // Source::Endpoint needs its own branch here.
  if (f.name == t::kBuildInfo.name) {
    appendHeader(out, f);
    // The information is in the labels and the value is a constant 1. The three values must stand
    // in the order of the family's label names.
    appendSample(out, f, {build::version, build::commit, build::channel}, 1);
  } else if (f.name == t::kStartTime.name) {
    appendHeader(out, f);
    appendSample(out, f, {}, t::unixSeconds(sources.startTime));
  } else if (f.name == t::kHealthStatus.name && sources.health) {
    appendHeader(out, f);
    // Read once, so that a change during the loop cannot show two statuses as 1. In ALARM the
    // lines read OK 0, ALARM 1, RECOVERY 0.
    HealthStatus current = sources.health->current();
    for (HealthStatus s : {HealthStatus::OK, HealthStatus::ALARM, HealthStatus::RECOVERY})
      appendSample(out, f, {std::string(toString(s))}, s == current ? 1 : 0);
  } else if (f.name == t::kMCPConnections.name && sources.mcpConnections) {
    appendHeader(out, f);
    appendSample(out, f, {}, static_cast<double>(sources.mcpConnections()));
  }
}

// A family kept in the registry; nothing before its first series (but for its start series).
void appendRegistryFamily(std::string& out, const t::FamilyInfo& f, const t::Registry& registry) {
  // Histograms return before addStartSeries, so start values have no effect on them.
  if (f.kind == t::Kind::Histogram) {
    std::vector<t::HistogramSample> series = registry.histogram(f);
    if (!series.empty()) appendHistogram(out, f, series);
    return;
  }
  std::vector<t::Sample> samples = registry.samples(f);
  addStartSeries(f, samples);
  if (samples.empty()) return;
  appendHeader(out, f);
  for (const auto& s : samples) appendSample(out, f, s.labels, s.value);
}

}  // namespace

// Works in a single pass, so a backslash added for a quote is not escaped again: a"b becomes a\"b.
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
  for (const t::FamilyInfo& f : t::kFamilies) {
    if (f.source == t::Source::Endpoint)
      appendEndpointFamily(out, f, sources);
    else
      appendRegistryFamily(out, f, *sources.registry);
  }
  return out;
}

ServerReply metricsReply(const ServerRequest& request, const MetricsSources& sources) {
  ServerReply res;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  // The path is checked before the method, so a POST to an unknown path gets 404 and not 405. The
  // match is exact: "/metrics/" is a 404 too.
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
  // These two override whatever the caller passed; the other options go through unchanged.
  options.bodyLimit = 4096;
  options.withholdBody = {};
  return HTTPServer::listen(
      address, [&sources](const ServerRequest& req, ReplyFunction reply) { reply(metricsReply(req, sources)); },
      std::move(options));
}

}  // namespace luma
