#include "tools/disk_usage.h"

#include <chrono>
#include <utility>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "tools/docker_cli.h"

namespace luma {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTopDirectoriesScript = "du -sh /var/log /var/cache /tmp /home 2>/dev/null";

// $1 is the directory, $2 the entry limit. "--" keeps a directory that begins with '-' from
// being read as du options. Each entry ends with a NUL byte, which no file name holds, so a name
// with a line feed stays one entry.
constexpr std::string_view kLogFileSizesScript = R"(du -0 -sh -- "$1"/* 2>/dev/null | sort -z -hr | head -z -n "$2")";

json::value entriesJSON(const std::vector<DiskUsageEntry>& entries) {
  json::array list;  // an empty list is written as [], never null
  for (const auto& e : entries) list.push_back(toJSON(e));
  return list;
}

}  // namespace

json::value toJSON(const DiskUsageEntry& entry) {
  json::object o;
  o["size"] = entry.Size;
  o["path"] = entry.Path;
  return o;
}

std::vector<DiskUsageEntry> parseDuOutput(std::string_view output) {
  std::vector<DiskUsageEntry> entries;
  std::size_t pos = 0;
  while (pos <= output.size()) {
    std::size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::vector<std::string_view> parts = fields(output.substr(pos, end - pos), kASCIISpace);
    pos = end + 1;
    if (parts.size() < 2) continue;
    DiskUsageEntry entry;
    entry.Size = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (i > 1) entry.Path += ' ';
      entry.Path += parts[i];
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<DiskUsageEntry> parseDuRecords(std::string_view output) {
  std::vector<DiskUsageEntry> entries;
  for (std::string_view record : split(output, '\0')) {
    std::size_t tab = record.find('\t');
    if (tab == std::string_view::npos || tab == 0) continue;
    entries.push_back(DiskUsageEntry{std::string(record.substr(0, tab)), escapeControl(record.substr(tab + 1))});
  }
  return entries;
}

ToolOutcome handleTopDirectories(const json::object& /*arguments*/) {
  process::RunResult run = process::run({"sh", "-c", std::string(kTopDirectoriesScript)}, process::deadlineAfter(15s));
  if (!run.ok()) return toolFailure("Failed to get directory usage: " + run.error->message());
  std::vector<DiskUsageEntry> entries = parseDuOutput(run.output);
  json::object data;  // keys in sorted order
  data["count"] = static_cast<int64_t>(entries.size());
  data["directories"] = entriesJSON(entries);
  return toolSuccess(std::move(data));
}

ToolOutcome handleLogFileSizes(const json::object& arguments) {
  int64_t limit = getIntParam(arguments, "limit", 10);
  // `head -n -N` would print all but the last N lines; a negative limit lists nothing instead.
  if (limit < 0) limit = 0;
  std::string directory = getStringParam(arguments, "path", "/var/log");

  process::RunResult run =
      process::run({"sh", "-c", std::string(kLogFileSizesScript), "sh", directory, std::to_string(limit)},
                   process::deadlineAfter(30s));
  if (!run.ok()) return toolFailure("Failed to get log file sizes: " + run.error->message());
  std::vector<DiskUsageEntry> entries = parseDuRecords(run.output);
  json::object data;  // keys in sorted order
  data["count"] = static_cast<int64_t>(entries.size());
  data["log_files"] = entriesJSON(entries);
  data["path"] = directory;
  return toolSuccess(std::move(data));
}

ToolOutcome handleDockerDiskUsage(const json::object& /*arguments*/) {
  if (!isDockerRunning()) return toolFailure(std::string(kDockerNotRunningMessage));
  Result<std::string> usage = dockerSystemDiskUsage();
  if (!usage) return toolFailure("Failed to get Docker disk usage: " + usage.error().message());
  json::object data;
  data["output"] = std::move(usage.value());
  return toolSuccess(std::move(data));
}

}  // namespace luma
