// Times the three process rankings and the partition listing on the live host and counts the
// heap allocations of one call. Prints one line per listing:
//   <name> rows=<n> median_ms=<x> min_ms=<y> allocations=<k>
// Usage: luma_bench_listings [iterations] [limit]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "monitoring/listings.h"

// Allocation counting through replaced global operator new; left out under sanitizers, which
// bring their own allocator.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
static constexpr bool kCounting = false;
static std::atomic<long> allocations{0};
#else
static constexpr bool kCounting = true;
static std::atomic<long> allocations{0};

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

struct Listing {
  const char* name;
  size_t (*run)(int64_t limit);  // returns the number of rows
};

template <class T>
size_t rowCount(const luma::Result<std::optional<std::vector<T>>>& r) {
  if (!r) {
    std::fprintf(stderr, "error: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  return r->has_value() ? (*r)->size() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 30;
  int64_t limit = argc > 2 ? std::atoll(argv[2]) : 5;
  if (iterations < 1) iterations = 1;

  const Listing listings[] = {
      {"getTopCPUProcesses", [](int64_t n) { return rowCount(luma::getTopCPUProcesses(n)); }},
      {"getTopMemoryProcesses", [](int64_t n) { return rowCount(luma::getTopMemoryProcesses(n)); }},
      {"getTopSwapProcesses", [](int64_t n) { return rowCount(luma::getTopSwapProcesses(n)); }},
      {"getAllPartitions", [](int64_t) { return rowCount(luma::getAllPartitions()); }},
  };
  for (const Listing& listing : listings) {
    listing.run(limit);  // warm the page cache and the live source
    long before = allocations.load();
    size_t rows = listing.run(limit);
    long perCall = allocations.load() - before;

    std::vector<double> ms;
    for (int i = 0; i < iterations; ++i) {
      auto start = std::chrono::steady_clock::now();
      listing.run(limit);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-22s rows=%zu median_ms=%.3f min_ms=%.3f allocations=", listing.name, rows, ms[ms.size() / 2],
                ms.front());
    if (kCounting) {
      std::printf("%ld\n", perCall);
    } else {
      std::printf("n/a\n");
    }
  }
  return 0;
}
