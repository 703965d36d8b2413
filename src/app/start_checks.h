// What the service checks only when it starts, beyond loading the configuration file: the one
// home of every such check, run by the service before it starts anything and by
// `luma check-config` after loading the file. A new start-time check (a file the service opens
// at start, an entry it parses then) is one more block in checkAtStart.
//
// Reads only local files (the time zone database); never contacts the network or changes
// anything.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace luma {

struct StartProblem {
  // The line the service logs for it, e.g. "Failed to load configuration: metrics.listen: ..."
  // or "Warning: Could not load timezone 'Mars/Olympus', using UTC: unknown time zone ...".
  std::string line;
  // The service refuses to start (exit status 1); otherwise it starts without the part.
  bool stopsService = false;
};

// Every problem found in `config` (as loadConfig returned it), in the order of the file.
std::vector<StartProblem> checkAtStart(const Config& config);

}  // namespace luma
