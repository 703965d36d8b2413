/*
 * Reads the kernel's per-interface byte counters and adds them up. readNetDev loads the file and
 * hands the text to parseNetDev, adding the path to any parse error; sumNetCounters works on the
 * resulting list alone.
 */
#include "host/net.h"

#include <array>

#include "base/strings.h"
#include "host/proc_file.h"

namespace luma::host {

Result<std::vector<NetCounters>> parseNetDev(std::string_view text) {
  std::vector<NetCounters> interfaces;
  size_t pos = 0;
  std::string_view line;
  for (int heading = 0; heading < 2; ++heading) {
    // Text with fewer than two lines gives an empty list, not an error.
    if (!nextLine(text, pos, line)) return interfaces;
  }
  while (nextLine(text, pos, line)) {
    if (trim(line, kBlanksAndLineEnds).empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return badLine("net/dev line without interface name", line);
    std::string_view name = trim(line.substr(0, colon), kBlanksAndLineEnds);
    std::array<std::string_view, 16> f;
    // Splitting starts after the colon, so a counter that follows it without a blank is still
    // read: "eth0:1234" gives 1234 as field 0.
    size_t n = fields(line.substr(colon + 1), kBlanks, f.data(), f.size());
    if (name.empty() || n != 16) return badLine("net/dev line does not hold 16 counters", line);
    NetCounters counters;
    counters.name = std::string(name);
    // The eight receive columns come first, so received bytes are field 0 and sent bytes field 8.
    if (!parseU64(f[0], counters.bytesRecv) || !parseU64(f[8], counters.bytesSent)) {
      return badLine("net/dev counter is not a number", line);
    }
    interfaces.push_back(std::move(counters));
  }
  return interfaces;
}

std::optional<NetCounters> sumNetCounters(const std::vector<NetCounters>& interfaces) {
  if (interfaces.empty()) return std::nullopt;
  NetCounters sum;
  sum.name = "all";
  for (const NetCounters& c : interfaces) {
    sum.bytesRecv += c.bytesRecv;
    sum.bytesSent += c.bytesSent;
  }
  return sum;
}

Result<std::vector<NetCounters>> readNetDev(std::string_view root) {
  std::string buffer;
  KernelPath path(root, "/proc/net/dev");
  if (Status s = readFileInto(path, buffer); !s) return s.error();
  Result<std::vector<NetCounters>> interfaces = parseNetDev(buffer);
  if (!interfaces) return wrap("parse " + path.str(), interfaces.error());
  return interfaces;
}

}  // namespace luma::host
