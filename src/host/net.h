// Network byte counters from /proc/net/dev: per interface and summed over every interface the
// kernel lists there, the loopback interface included. Counts are bytes since boot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace luma::host {

struct NetCounters {
  std::string name;  // interface name, "all" for the sum
  uint64_t bytesRecv = 0;
  uint64_t bytesSent = 0;
};

// Parses /proc/net/dev text (two heading lines, then "name: 16 counters" per interface). Errors
// quote the bad line.
Result<std::vector<NetCounters>> parseNetDev(std::string_view text);

// The sum over `interfaces` named "all", or nothing when the list is empty.
std::optional<NetCounters> sumNetCounters(const std::vector<NetCounters>& interfaces);

Result<std::vector<NetCounters>> readNetDev(std::string_view root);

}  // namespace luma::host
