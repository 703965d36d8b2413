#include "host/processes.h"

#include <array>

#include "base/strings.h"
#include "host/proc_file.h"

namespace luma::host {
namespace {

// The base name of a path: what follows the last slash once trailing slashes are removed; "/"
// for a path of slashes only and "." for an empty one.
std::string_view baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The first `max` blank-separated fields of `text` into `out`; returns how many there were, at
// most `max`. Unlike fields() it stops there: a scan parses every process's stat, and the dozen
// fields after the last one used are of no use.
size_t leadingFields(std::string_view text, std::string_view* out, size_t max) {
  size_t n = 0;
  size_t i = 0;
  while (n < max) {
    while (i < text.size() && kBlanks.contains(text[i])) ++i;
    if (i == text.size()) break;
    size_t start = i;
    while (i < text.size() && !kBlanks.contains(text[i])) ++i;
    out[n++] = text.substr(start, i - start);
  }
  return n;
}

}  // namespace

Result<ProcStat> parseProcStat(std::string_view text) {
  std::string_view line = trim(text, kBlanksAndLineEnds);
  size_t close = line.rfind(')');
  if (close == std::string_view::npos) return badLine("stat without command name", line);
  // Fields after the name, counted from 0: state is 0, utime 11, stime 12, starttime 19,
  // vsize 20, rss 21, delayacct_blkio_ticks 39.
  std::array<std::string_view, 40> f;
  size_t n = leadingFields(line.substr(close + 1), f.data(), f.size());
  if (n < f.size()) return badLine("stat holds fewer than 42 fields", line);
  ProcStat stat;
  if (!parseU64(f[11], stat.utime) || !parseU64(f[12], stat.stime) || !parseU64(f[19], stat.startTicks) ||
      !parseU64(f[20], stat.vsizeBytes) || !parseU64(f[21], stat.rssPages) || !parseU64(f[39], stat.blkioTicks)) {
    return badLine("stat field is not a number", line);
  }
  return stat;
}

double processCPUPercent(const ProcStat& stat, double uptimeSeconds, double ticksPerSecond) {
  double age = uptimeSeconds - static_cast<double>(stat.startTicks) / ticksPerSecond;
  if (!(age > 0)) return 0;
  double cpuSeconds = static_cast<double>(stat.utime + stat.stime + stat.blkioTicks) / ticksPerSecond;
  return 100 * cpuSeconds / age;
}

float processMemoryPercent(uint64_t residentBytes, uint64_t totalBytes) {
  if (totalBytes == 0) return 0;
  return static_cast<float>(100 * static_cast<double>(residentBytes) / static_cast<double>(totalBytes));
}

Result<std::string_view> parseStatusName(std::string_view status) {
  size_t pos = 0;
  std::string_view line;
  while (nextLine(status, pos, line)) {
    if (line.starts_with("Name:")) return trim(line.substr(5), kBlanksAndLineEnds);
  }
  return Error("status without Name line");
}

std::string_view longProcessName(std::string_view statusName, std::string_view cmdline) {
  if (!needsCmdline(statusName)) return statusName;
  if (cmdline.empty()) return statusName;
  std::string_view first = cmdline.substr(0, cmdline.find('\0'));
  std::string_view base = baseName(first);
  return base.starts_with(statusName) ? base : statusName;
}

}  // namespace luma::host
