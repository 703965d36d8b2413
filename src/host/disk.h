// File-system usage of a path, from statvfs(3).
//
// total = fragment size × blocks; used = fragment size × (blocks − free blocks); free = fragment
// size × blocks available to unprivileged users; used percent = used / (used + free) × 100, and
// 0 when used + free is 0.
#pragma once

#include <sys/statvfs.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace luma::host {

struct DiskUsage {
  uint64_t total = 0;
  uint64_t used = 0;
  uint64_t free = 0;  // available to unprivileged users
  double usedPercent = 0;
};

DiskUsage diskUsageFrom(const struct statvfs& st);

// Usage of the file system holding `path` (a real path, not under a fixture root). statvfs can
// block on an unreachable network file system; callers that list every mount accept that.
Result<DiskUsage> readDiskUsage(const std::string& path);

}  // namespace luma::host
