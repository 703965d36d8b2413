#include "app/start_checks.h"

#include <fmt/format.h>

#include "app/service.h"
#include "base/format.h"
#include "base/time.h"
#include "http/http_server.h"
#include "http/tls.h"
#include "mcp/policy/audit_log.h"
#include "monitoring/alertmanager_sink.h"

namespace luma {
namespace {

// Time stamps fall back to UTC when the zone is unknown.
void checkTimezone(const Config& config, StartChecked& out) {
  if (Result<const date::time_zone*> zone = loadLocation(config.Timezone); !zone) {
    out.problems.push_back(
        {fmt::format("Warning: Could not load timezone '{}', using UTC: {}", config.Timezone, zone.error().message()),
         false});
  }
}

// The MCP server then logs this and the service runs without it.
void checkMCPPort(const Config& config, StartChecked& out) {
  if (Status port = checkListenPort(config.MCP.Port); !port)
    out.problems.push_back({mcpServerErrorLine(port.error().message()), false});
}

// The access settings name tools, so the tool catalog checks them rather than the loader.
void buildAccessPolicy(const Config& config, StartChecked& out) {
  if (Result<AccessPolicy> access = accessPolicyFromConfig(config.MCP)) {
    out.access = std::move(*access);
  } else {
    out.problems.push_back({configFailureLine(access.error().message()), true});
  }
}

// The certificate pair of the MCP port: read and matched once, for the check and the service.
void loadTLS(const Config& config, StartChecked& out) {
  Result<std::shared_ptr<const TLSContext>> context = loadTLSContext(config.MCP.TLS);
  if (!context) {
    out.problems.push_back({"Failed to set up TLS: " + escapeControl(context.error().message()), true});
  } else if (*context) {
    out.tls = std::make_shared<TLSCredentials>(tlsFiles(config.MCP.TLS), std::move(*context));
  }
}

// A FIFO or device as the audit file would block the start or swallow the trail.
void checkAuditLog(const Config& config, StartChecked& out) {
  if (Status s = checkAuditLogPath(config.MCP.AuditLog); !s)
    out.problems.push_back({configFailureLine(s.error().message()), true});
}

void checkMetricsListen(const Config& config, StartChecked& out) {
  if (Result<ListenAddress> address = parseListenAddress(config.Metrics.Listen); !address)
    out.problems.push_back({configFailureLine("metrics.listen: " + address.error().message()), true});
}

void checkAlertmanagerURLs(const Config& config, StartChecked& out) {
  const std::vector<std::string>& urls = config.Monitoring.Alertmanager.URLs;
  for (size_t i = 0; i < urls.size(); ++i) {
    if (Status s = checkAlertmanagerURL(urls[i]); !s)
      out.problems.push_back(
          {configFailureLine(fmt::format("monitoring.alertmanager.urls[{}]: {}", i, s.error().message())), true});
  }
}

}  // namespace

const StartProblem* StartChecked::stopping() const {
  for (const StartProblem& problem : problems) {
    if (problem.stopsService) return &problem;
  }
  return nullptr;
}

StartChecked checkAtStart(const Config& config) {
  StartChecked out;
  checkTimezone(config, out);
  if (config.Monitoring.Enabled) checkAlertmanagerURLs(config, out);
  if (config.MCP.Enabled) {
    checkMCPPort(config, out);
    buildAccessPolicy(config, out);
    loadTLS(config, out);
    checkAuditLog(config, out);
  }
  if (config.Metrics.Enabled) checkMetricsListen(config, out);
  return out;
}

std::string configFailureLine(std::string_view message) {
  return "Failed to load configuration: " + escapeControl(message);
}

}  // namespace luma
