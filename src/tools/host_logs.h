// The host_logs tool: journal lines from the host's `journalctl`, run directly (no shell) with
// every client value as one argument right after its flag, under a 15-second time-out.
//
// Stateless and thread-safe. Nothing here logs.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "tools/tool_outcome.h"

namespace luma {

// The journalctl argument list for the call's arguments: "-n" LINES "--no-pager", then
// "-u" UNIT, "-p" PRIORITY, "--since" SINCE, "--grep" PATTERN for each text that is given
// (a JSON string that is not empty). "lines" is an integer, default 50.
std::vector<std::string> hostLogsCommand(const json::object& arguments);

// host_logs: {"lines", "logs", "unit"}; "unit" is "" when none was given. Fails with
// "Failed to retrieve logs: <run error>".
ToolOutcome handleHostLogs(const json::object& arguments);

}  // namespace luma
