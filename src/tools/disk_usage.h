// Disk tools: top_directories, log_file_sizes and docker_disk_usage.
//
// The two `du` listings are the only places where the service runs a shell. Their command texts
// are fixed; a client's directory and limit reach `sh` only as positional parameters after the
// text (sh -c '... "$1"/* ...' sh DIR LIMIT), so nothing a client sends is ever parsed as shell
// syntax. Only standard output is captured; every run has a time-out at which its whole process
// group (du, sort, head included) is killed.
//
// Stateless and thread-safe. Nothing here logs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "tools/tool_outcome.h"

namespace luma {

// One line of `du -sh` output.
struct DiskUsageEntry {
  std::string Size;  // "size": as du prints it ("4.0K", "1.2G")
  std::string Path;  // "path": the path du printed
};

json::value toJSON(const DiskUsageEntry& entry);

// The lines of `du` output, in order: the output is trimmed and split at line feeds; each line is
// split into fields at runs of white space; lines with fewer than two fields are skipped; the
// first field is the size and the others, joined by single blanks, the path.
std::vector<DiskUsageEntry> parseDuOutput(std::string_view output);

// The entries of `du -0` output: records ended by NUL bytes, each the size, a tab and the path.
// The path is kept as du printed it (blanks included) with control characters and bytes that
// are not UTF-8 escaped (escapeControl), so a name with a line feed is one entry, shown as
// "\n". Records without a size and a tab are skipped.
std::vector<DiskUsageEntry> parseDuRecords(std::string_view output);

// top_directories: sizes of /var/log, /var/cache, /tmp and /home, in that order (15 s). Reads no
// argument. Fails with "Failed to get directory usage: <run error>", also when du cannot read
// one of them in full.
ToolOutcome handleTopDirectories(const json::object& arguments);

// log_file_sizes: the largest entries directly inside "path" (text, default "/var/log", used
// unchanged even when empty), largest first, at most "limit" (integer, default 10; a negative
// limit lists nothing) (30 s). A missing or empty directory gives an empty list. Data:
// {"count", "log_files", "path"}. Fails with "Failed to get log file sizes: <run error>".
ToolOutcome handleLogFileSizes(const json::object& arguments);

// docker_disk_usage: {"output": <docker system df -v output>} after the engine check. Fails
// with the engine message, or "Failed to get Docker disk usage: <run error>".
ToolOutcome handleDockerDiskUsage(const json::object& arguments);

}  // namespace luma
