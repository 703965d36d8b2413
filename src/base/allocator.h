// How the process's allocator hands memory back to the system.
#pragma once

namespace luma {

// Blocks of 1 MiB and more (a tool's output, a reply body) get mappings of their own, returned
// to the system as soon as they are freed; free memory above 8 MiB at the top of a heap is
// returned too. The allocator's default raises its mapping threshold as large blocks come and
// go, after which each worker thread's heap keeps up to 64 MiB of freed memory that no trim
// reaches. Call once at start, before other threads run.
void returnLargeBlocksWhenFreed();

}  // namespace luma
