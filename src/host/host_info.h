// Host name and uptime, from /proc/sys/kernel/hostname and /proc/uptime.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace luma::host {

struct HostInfo {
  std::string hostname;
  uint64_t uptimeSeconds = 0;  // whole seconds since boot
};

// The first number of /proc/uptime text: seconds since boot, with fractions.
Result<double> parseUptime(std::string_view text);

Result<double> readUptime(std::string_view root, std::string& buffer);
Result<HostInfo> readHostInfo(std::string_view root);

}  // namespace luma::host
