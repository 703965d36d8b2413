/*
 * Reads the soft limit on open descriptors and raises it as far as the hard limit, which needs no
 * privilege.
 */
#include "base/file_limit.h"

#include <sys/resource.h>

#include <cerrno>

namespace luma {

namespace {

uint64_t softLimit(const rlimit& limit) {
  // Zero means unlimited here, so callers must not compare the result as a plain count.
  return limit.rlim_cur == RLIM_INFINITY ? uint64_t{0} : static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace

Result<uint64_t> openFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return errnoError("getrlimit RLIMIT_NOFILE", errno);
  return softLimit(limit);
}

Result<uint64_t> raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return errnoError("getrlimit RLIMIT_NOFILE", errno);
  // With soft 1024 and hard 4096 this sets and returns 4096; equal limits skip the system call.
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return errnoError("setrlimit RLIMIT_NOFILE", errno);
    limit = raised;
  }
  return softLimit(limit);
}

}  // namespace luma
