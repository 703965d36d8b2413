#include "app/start_checks.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/time.h"
#include "mcp/access_policy.h"
#include "http/http_server.h"
#include "http/tls.h"

namespace luma {

std::vector<StartProblem> checkAtStart(const Config& config) {
  std::vector<StartProblem> problems;
  // Time stamps fall back to UTC when the zone is unknown.
  if (Result<const date::time_zone*> zone = loadLocation(config.Timezone); !zone) {
    problems.push_back({fmt::format("Warning: Could not load timezone '{}', using UTC: {}", config.Timezone,
                                    zone.error().message()),
                        false});
  }
  // The MCP server then logs this and the service runs without it.
  if (config.MCP.Enabled && (config.MCP.Port < 0 || config.MCP.Port > 65535)) {
    problems.push_back({fmt::format("MCP server error: listen tcp: address {}: invalid port", config.MCP.Port), false});
  }
  // The access settings name tools, so the tool catalog checks them rather than the loader.
  if (config.MCP.Enabled) {
    if (Result<AccessPolicy> access = accessPolicyFromConfig(config.MCP); !access) {
      problems.push_back({"Failed to load configuration: " + escapeControl(access.error().message()), true});
    }
  }
  // The certificate pair of the MCP port: read and matched as the service does at start.
  if (config.MCP.Enabled) {
    if (Result<std::shared_ptr<const TLSContext>> tls = loadTLSContext(config.MCP.TLS); !tls) {
      problems.push_back({"Failed to set up TLS: " + escapeControl(tls.error().message()), true});
    }
  }
  if (config.Metrics.Enabled) {
    if (Result<ListenAddress> address = parseListenAddress(config.Metrics.Listen); !address) {
      problems.push_back(
          {"Failed to load configuration: metrics.listen: " + escapeControl(address.error().message()), true});
    }
  }
  return problems;
}

}  // namespace luma
