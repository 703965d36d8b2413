// What the service checks only when it starts, beyond loading the configuration file: the one
// home of every such check, run by the service before it starts anything and by
// `luma check-config` after loading the file. A new start-time check (a file the service opens
// at start, an entry it parses then) is one more step in checkAtStart; what a check builds on
// the way (a loaded certificate pair, a parsed policy) is kept in StartChecked for the service
// to use, so that nothing is loaded twice.
//
// Reads only local files (the time zone database, the certificate pair); never contacts the
// network or changes anything.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "mcp/policy/access_policy.h"

namespace luma {

class TLSCredentials;

struct StartProblem {
  // The line the service logs for it, e.g. "Failed to load configuration: metrics.listen: ..."
  // or "Warning: Could not load timezone 'Mars/Olympus', using UTC: unknown time zone ...".
  std::string line;
  // The service refuses to start (exit status 1); otherwise it starts without the part.
  bool stopsService = false;
};

// The outcome of the checks: the problems found, and what the checks built that passed.
struct StartChecked {
  // Every problem found, in the order of the file.
  std::vector<StartProblem> problems;
  // The MCP keys, switches and Origins (built when mcp.enabled).
  AccessPolicy access;
  // The MCP port's certificate pair, read and matched; null: plain HTTP, or MCP off.
  std::shared_ptr<TLSCredentials> tls;

  // The first problem that keeps the service from starting; null when it may start.
  const StartProblem* stopping() const;
};

// The checks of `config` (as loadConfig returned it).
StartChecked checkAtStart(const Config& config);

// "Failed to load configuration: " and `message`, control characters escaped: the line of a
// configuration the service cannot use.
std::string configFailureLine(std::string_view message);

}  // namespace luma
