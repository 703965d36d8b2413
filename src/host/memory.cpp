/*
 * Parses meminfo text into byte values and derives memory and swap usage from them. parseMemInfo
 * is strict about the form of each line but ignores keys it does not know, and virtualMemoryFrom
 * then works on the parsed values alone. Swap has two sources, sysinfo and the meminfo lines, and
 * swapFrom does the arithmetic for both.
 */
#include "host/memory.h"

#include <sys/sysinfo.h>

#include <array>
#include <cerrno>

#include "base/strings.h"
#include "host/proc_file.h"

namespace luma::host {

Result<MemInfo> parseMemInfo(std::string_view text) {
  MemInfo info;
  bool hasTotal = false;
  size_t pos = 0;
  std::string_view line;
  while (nextLine(text, pos, line)) {
    if (trim(line, kBlanksAndLineEnds).empty()) continue;
    std::array<std::string_view, 3> f;
    size_t n = fields(line, kBlanks, f.data(), f.size());
    // Two fields are a bare count, as in "HugePages_Total: 0"; a third field must be the unit. An
    // unknown key in a bad form still fails the whole parse.
    if (n < 2 || n > 3 || !f[0].ends_with(':') || (n == 3 && f[2] != "kB")) {
      return badLine("malformed meminfo line", line);
    }
    uint64_t value = 0;
    if (!parseU64(f[1], value)) return badLine("meminfo value is not a number", line);
    // Only values with a unit are scaled: 2048 kB becomes 2097152 bytes.
    if (n == 3) value *= 1024;
    std::string_view key = f[0].substr(0, f[0].size() - 1);
    if (key == "MemTotal") {
      info.memTotal = value;
      hasTotal = true;
    } else if (key == "MemFree") {
      info.memFree = value;
    } else if (key == "MemAvailable") {
      info.memAvailable = value;
      // The flag keeps a reported 0 apart from a missing line, which virtualMemoryFrom replaces
      // with its own sum.
      info.hasMemAvailable = true;
    } else if (key == "Buffers") {
      info.buffers = value;
    } else if (key == "Cached") {
      info.cached = value;
    } else if (key == "SReclaimable") {
      info.sReclaimable = value;
    } else if (key == "SwapTotal") {
      info.swapTotal = value;
    } else if (key == "SwapFree") {
      info.swapFree = value;
    }
  }
  if (!hasTotal) return Error("no MemTotal line");
  return info;
}

VirtualMemory virtualMemoryFrom(const MemInfo& info) {
  VirtualMemory vm;
  vm.total = info.memTotal;
  uint64_t cache = info.buffers + info.cached + info.sReclaimable;
  uint64_t notFree = info.memTotal >= info.memFree ? info.memTotal - info.memFree : 0;
  // With total 1000, free 200 and cache 400, notFree is 800 and used is 400, or 40 percent. With
  // cache 900 the subtraction would wrap below zero, so used stays 800.
  vm.used = cache <= notFree ? notFree - cache : notFree;
  vm.available = info.hasMemAvailable ? info.memAvailable : info.memFree + cache;
  vm.usedPercent = vm.total == 0 ? 0 : static_cast<double>(vm.used) / static_cast<double>(vm.total) * 100;
  return vm;
}

SwapMemory swapFrom(uint64_t total, uint64_t free) {
  SwapMemory swap;
  swap.total = total;
  // Free is capped at the total so that the unsigned subtraction below cannot wrap.
  swap.free = free <= total ? free : total;
  swap.used = total - swap.free;
  swap.usedPercent = total == 0 ? 0 : static_cast<double>(swap.used) / static_cast<double>(total) * 100;
  return swap;
}

Result<MemInfo> readMemInfo(std::string_view root, std::string& buffer) {
  KernelPath path(root, "/proc/meminfo");
  if (Status s = readFileInto(path, buffer); !s) return s.error();
  Result<MemInfo> info = parseMemInfo(buffer);
  if (!info) return wrap("parse " + path.str(), info.error());
  return info;
}

Result<SwapMemory> readSwapSysinfo() {
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return errnoError("sysinfo", errno);
  uint64_t unit = si.mem_unit == 0 ? 1 : si.mem_unit;
  // Widened before multiplying, since the swap fields are unsigned long and a product in 32 bits
  // could overflow.
  return swapFrom(static_cast<uint64_t>(si.totalswap) * unit, static_cast<uint64_t>(si.freeswap) * unit);
}

}  // namespace luma::host
