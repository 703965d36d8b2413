/*
 * Reads the host name and the uptime from the proc tree under a root folder. readHostInfo needs
 * both files and fails when either cannot be read or the uptime does not parse.
 */
#include "host/host_info.h"

#include <array>
#include <charconv>

#include "base/strings.h"
#include "host/proc_file.h"

namespace luma::host {

Result<double> parseUptime(std::string_view text) {
  std::array<std::string_view, 2> f;
  std::string_view line = trim(text, kBlanksAndLineEnds);
  size_t n = fields(line, kBlanks, f.data(), f.size());
  double seconds = 0;
  if (n != 2) return badLine("uptime does not hold two numbers", line);
  auto [end, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), seconds);
  // from_chars stops at the first character it cannot use, so the end check is what rejects text
  // such as "12.5x".
  if (ec != std::errc() || end != f[0].data() + f[0].size() || seconds < 0) {
    return badLine("uptime is not a number", line);
  }
  return seconds;
}

Result<double> readUptime(std::string_view root, std::string& buffer) {
  KernelPath path(root, "/proc/uptime");
  if (Status s = readFileInto(path, buffer); !s) return s.error();
  Result<double> uptime = parseUptime(buffer);
  if (!uptime) return wrap("parse " + path.str(), uptime.error());
  return uptime;
}

Result<HostInfo> readHostInfo(std::string_view root) {
  std::string buffer;
  KernelPath path(root, "/proc/sys/kernel/hostname");
  if (Status s = readFileInto(path, buffer); !s) return s.error();
  HostInfo info;
  // The name is copied out here because readUptime overwrites the buffer next.
  info.hostname = std::string(trim(buffer, kBlanksAndLineEnds));
  Result<double> uptime = readUptime(root, buffer);
  if (!uptime) return uptime.error();
  // The cast drops the fraction: 59.9 becomes 59. parseUptime has already refused negative values.
  info.uptimeSeconds = static_cast<uint64_t>(*uptime);
  return info;
}

}  // namespace luma::host
