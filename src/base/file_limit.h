// The process's limit on open descriptors. A service gets a low soft limit (1,024 under
// systemd) while the hard limit allows far more; every connection, pipe and webhook needs one.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace luma {

// The soft RLIMIT_NOFILE in force (0 for no limit). Fails with the errno text when the limit
// cannot be read.
Result<uint64_t> openFileLimit();

// Raises the soft RLIMIT_NOFILE to the hard limit and returns the soft limit now in force
// (0 for no limit). Fails with the errno text when the limit cannot be read or set.
Result<uint64_t> raiseOpenFileLimit();

}  // namespace luma
