/*
 * Reads a file system's block counts and turns them into bytes and a used share, with the
 * arithmetic kept apart from the system call.
 */
#include "host/disk.h"

#include <cerrno>

namespace luma::host {

DiskUsage diskUsageFrom(const struct statvfs& st) {
  uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  DiskUsage usage;
  usage.total = unit * st.f_blocks;
  usage.used = st.f_blocks >= st.f_bfree ? unit * (st.f_blocks - st.f_bfree) : 0;
  usage.free = unit * st.f_bavail;
  // Blocks reserved for root count as neither used nor free: of 100 blocks with 10 free and 5
  // available, 90 / 95 are used, about 94.7 percent.
  uint64_t counted = usage.used + usage.free;
  usage.usedPercent = counted == 0 ? 0 : static_cast<double>(usage.used) / static_cast<double>(counted) * 100;
  return usage;
}

Result<DiskUsage> readDiskUsage(const std::string& path) {
  struct statvfs st {};
  int rc;
  do {
    rc = ::statvfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errnoError("statvfs " + path, errno);
  return diskUsageFrom(st);
}

}  // namespace luma::host
