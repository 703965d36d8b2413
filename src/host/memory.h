// Physical memory and swap: /proc/meminfo and sysinfo(2).
//
// Used memory is total − free − buffers − page cache, where the page cache includes the
// reclaimable kernel slab; used percent = used / total × 100. Swap used = total − free, used
// percent 0 when there is no swap. All values in bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace luma::host {

// The lines of /proc/meminfo that the service uses, converted to bytes.
struct MemInfo {
  uint64_t memTotal = 0;
  uint64_t memFree = 0;
  uint64_t memAvailable = 0;
  bool hasMemAvailable = false;  // kernels before 3.14 lack the line
  uint64_t buffers = 0;
  uint64_t cached = 0;
  uint64_t sReclaimable = 0;
  uint64_t swapTotal = 0;
  uint64_t swapFree = 0;
};

struct VirtualMemory {
  uint64_t total = 0;
  uint64_t used = 0;
  uint64_t available = 0;  // the kernel's estimate of memory available for new work
  double usedPercent = 0;
};

struct SwapMemory {
  uint64_t total = 0;
  uint64_t used = 0;
  uint64_t free = 0;
  double usedPercent = 0;
};

// Parses /proc/meminfo text. Every line must read "<Key>: <number>" with an optional "kB";
// MemTotal must be present. Errors quote the bad line.
Result<MemInfo> parseMemInfo(std::string_view text);

// Used memory and its share from the meminfo values. When the cache figures exceed what total −
// free leaves (seen inside some containers), used falls back to total − free. Without a
// MemAvailable line, available is free + buffers + page cache.
VirtualMemory virtualMemoryFrom(const MemInfo& info);

SwapMemory swapFrom(uint64_t total, uint64_t free);

// Readers. readSwapSysinfo asks the running kernel (sysinfo(2): total and free swap times the
// memory unit); swap of a fixture tree comes from the SwapTotal and SwapFree lines of its meminfo.
Result<MemInfo> readMemInfo(std::string_view root, std::string& buffer);
Result<SwapMemory> readSwapSysinfo();

}  // namespace luma::host
