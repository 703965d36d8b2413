// Every parser of kernel files in host/, on arbitrary text. The first byte picks the parser; the
// rest is the file's text. Parsers must fail cleanly or return values the arithmetic after them
// can use (percentages finite, usage not above total).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "host/cpu.h"
#include "host/host_info.h"
#include "host/memory.h"
#include "host/mounts.h"
#include "host/net.h"
#include "host/processes.h"

using namespace luma;
using namespace luma::host;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 8) {
    case 0: {  // /proc/stat
      // Two readings: the text up to the first NUL and the text after it.
      size_t cut = std::min(text.find('\0'), text.size());
      Result<CPUTimes> a = parseCPUTimes(text.substr(0, cut));
      Result<CPUTimes> b = parseCPUTimes(text.substr(std::min(cut + 1, text.size())));
      (void)parseLogicalCPUCount(text);
      if (a && b) {
        double busy = busyPercent(*a, *b);
        FUZZ_CHECK(std::isfinite(busy) && busy >= 0 && busy <= 100, "busy %f", busy);
      }
      break;
    }
    case 1: {  // /proc/meminfo
      Result<MemInfo> info = parseMemInfo(text);
      if (info) {
        VirtualMemory vm = virtualMemoryFrom(*info);
        FUZZ_CHECK(vm.used <= vm.total, "used %llu > total %llu", (unsigned long long)vm.used,
                   (unsigned long long)vm.total);
        FUZZ_CHECK(std::isfinite(vm.usedPercent), "used percent");
        SwapMemory swap = swapFrom(info->swapTotal, info->swapFree);
        FUZZ_CHECK(swap.used <= swap.total && std::isfinite(swap.usedPercent), "swap");
      }
      break;
    }
    case 2:
      (void)parseMountInfo(text);
      break;   // /proc/1/mountinfo
    case 3: {  // /proc/filesystems
      if (checkFilesystems(text)) {
        (void)isDeviceFilesystem(text, "ext4");
        (void)isDeviceFilesystem(text, "");
      }
      break;
    }
    case 4: {  // /proc/net/dev
      Result<std::vector<NetCounters>> dev = parseNetDev(text);
      if (dev) (void)sumNetCounters(*dev);
      break;
    }
    case 5: {  // /proc/<pid>/stat
      Result<ProcStat> stat = parseProcStat(text);
      if (stat) {
        double cpu = processCPUPercent(*stat, 1e6, 100);
        FUZZ_CHECK(std::isfinite(cpu) && cpu >= 0, "cpu %f", cpu);
      }
      break;
    }
    case 6: {  // /proc/<pid>/status, with the second half of the text as the command line
      Result<std::string_view> name = parseStatusName(text);
      if (name) {
        std::string_view n = *name;
        std::string_view cmdline = text.substr(text.size() / 2);
        std::string_view chosen = longProcessName(n, cmdline);
        FUZZ_CHECK(chosen.size() <= std::max(n.size(), cmdline.size()), "name");
      }
      break;
    }
    default: {  // /proc/uptime
      Result<double> up = parseUptime(text);
      (void)up;
      break;
    }
  }
  return 0;
}
