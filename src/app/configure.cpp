/*
 * Writes one line to standard error, then exits with status 1.
 */
#include "app/configure.h"

#include <cstdio>
#include <cstdlib>

namespace luma {

void runConfigure(const std::vector<std::string>&) {
  std::fputs("luma configure: not available in this build yet\n", stderr);
  std::exit(1);
}

}  // namespace luma
