#include "base/allocator.h"

#include <malloc.h>

namespace luma {

void returnLargeBlocksWhenFreed() {
  // Setting either value also stops the allocator from adjusting them on its own.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

}  // namespace luma
