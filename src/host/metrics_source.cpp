/*
 * Answers the metrics interface by joining the readers for CPU, memory, disk, mounts, network and
 * processes under one root folder. The simple methods give each call its own buffer and pass
 * reader errors on. forEachProcess walks the process list itself and reads up to two files per
 * process, while processName looks at a single one. The options are settled in the constructor and
 * only read afterwards, which is what lets calls run side by side.
 */
#include "host/metrics_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/unique_fd.h"
#include "host/cpu.h"
#include "host/proc_file.h"
#include "host/processes.h"

namespace luma::host {
namespace {

// An empty root and "//" count as live too, not just "/".
bool isLiveRoot(std::string_view root) { return root.find_first_not_of('/') == std::string_view::npos; }

// A directory entry name that is a process ID.
bool parsePID(const char* name, int& pid) {
  // A leading zero is refused, and entries such as ".", "self" or "meminfo" drop out on their
  // first character.
  if (*name < '1' || *name > '9') return false;
  long value = 0;
  for (const char* p = name; *p; ++p) {
    // Stopping above 214748364 before the multiplication keeps the result at 2147483649 or less,
    // ten digits; the check after the loop then trims it to the int range.
    if (*p < '0' || *p > '9' || value > 0x7fffffff / 10) return false;
    value = value * 10 + (*p - '0');
  }
  if (value > 0x7fffffff) return false;
  pid = static_cast<int>(value);
  return true;
}

// "<pid><file>" relative to the /proc folder, from the directory entry's name, which parsePID
// has checked to be at most ten digits.
class ProcessFilePath {
 public:
  // Copies without checking bounds, so both parts must be known to fit: ten digits, "/status" and
  // the NUL take 18 of the 32 bytes.
  ProcessFilePath(std::string_view pid, std::string_view file) {
    pid.copy(buf_, pid.size());
    file.copy(buf_ + pid.size(), file.size());
    buf_[pid.size() + file.size()] = '\0';
  }
  const char* c_str() const { return buf_; }

 private:
  char buf_[32];  // 10 digits, "/status" and the NUL
};

Result<UniqueFD> openDirectory(const KernelPath& path) {
  // Gives the error the kernel has for an overlong path, without attempting the open.
  if (path.tooLong()) return errnoError("open " + path.str(), ENAMETOOLONG);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errnoError("open " + path.str(), errno);
  return UniqueFD(fd);
}

}  // namespace

// liveRoot_ is computed from options_.root because the parameter has been moved from by then. This
// relies on options_ being declared before liveRoot_ in the class.
LiveMetricsSource::LiveMetricsSource(LiveOptions options)
    : options_(std::move(options)), liveRoot_(isLiveRoot(options_.root)) {
  if (!options_.clock) options_.clock = &systemClock();
  if (options_.pageSize <= 0) options_.pageSize = ::sysconf(_SC_PAGESIZE);
  if (options_.clockTicksPerSecond <= 0) options_.clockTicksPerSecond = ::sysconf(_SC_CLK_TCK);
}

// Both readings can share one buffer because CPUTimes holds plain numbers, not views into the
// text. The result has one element, for all CPUs together.
Result<std::vector<double>> LiveMetricsSource::cpuPercent(std::chrono::nanoseconds interval) {
  std::string buffer;
  Result<CPUTimes> before = readCPUTimes(options_.root, buffer);
  if (!before) return before.error();
  options_.clock->sleepFor(interval);
  Result<CPUTimes> after = readCPUTimes(options_.root, buffer);
  if (!after) return after.error();
  return std::vector<double>{busyPercent(*before, *after)};
}

Result<int> LiveMetricsSource::logicalCPUCount() {
  std::string buffer;
  return readLogicalCPUCount(options_.root, buffer);
}

Result<VirtualMemory> LiveMetricsSource::virtualMemory() {
  std::string buffer;
  Result<MemInfo> info = readMemInfo(options_.root, buffer);
  if (!info) return info.error();
  return virtualMemoryFrom(*info);
}

Result<SwapMemory> LiveMetricsSource::swapMemory() {
  if (liveRoot_) return readSwapSysinfo();
  std::string buffer;
  Result<MemInfo> info = readMemInfo(options_.root, buffer);
  if (!info) return info.error();
  return swapFrom(info->swapTotal, info->swapFree);
}

Result<DiskUsage> LiveMetricsSource::diskUsage(const std::string& path) { return readDiskUsage(path); }

Result<std::vector<Partition>> LiveMetricsSource::partitions(bool all) { return readPartitions(options_.root, all); }

Result<std::optional<NetCounters>> LiveMetricsSource::netTotals() {
  Result<std::vector<NetCounters>> interfaces = readNetDev(options_.root);
  if (!interfaces) return interfaces.error();
  return sumNetCounters(*interfaces);
}

Result<std::vector<NetCounters>> LiveMetricsSource::netPerInterface() { return readNetDev(options_.root); }

Result<HostInfo> LiveMetricsSource::hostInfo() { return readHostInfo(options_.root); }

// Lists the processes and visits each as soon as its files are read, so no list is built up. Files
// are opened relative to the /proc descriptor, which spares resolving the root path for each one.
// A process that ends after being listed is still visited, with the unreadable values left empty.
Status LiveMetricsSource::forEachProcess(unsigned fields, ProcessVisitor visit) {
  KernelPath procDir(options_.root, "/proc");
  Result<UniqueFD> opened = openDirectory(procDir);
  if (!opened) return opened.error();
  const int dirFD = opened->get();

  // The one buffer of the scan: every per-process file is read into it in turn.
  std::string buffer;
  std::optional<double> uptime;
  // A failure to read the uptime, or the total memory below, does not stop the scan; the
  // percentage that needs it stays empty in each sample.
  if (fields & kProcessCPUPercent) {
    if (Result<double> u = readUptime(options_.root, buffer)) uptime = *u;
  }
  std::optional<uint64_t> memTotal;
  if (fields & kProcessMemoryPercent) {
    if (Result<MemInfo> info = readMemInfo(options_.root, buffer)) memTotal = info->memTotal;
  }
  const bool wantStat = (fields & (kProcessCPUPercent | kProcessResident | kProcessMemoryPercent)) != 0;
  // Swapped pages exist only while the host has swap in use; a page swapped out during the scan
  // may be missed either way, as it may be by a scan that has passed its process already.
  bool wantSwapStatus = (fields & kProcessSwapStatus) != 0;
  if (wantSwapStatus) {
    // Status is dropped only when swap use is known to be 0. If the swap query itself fails, the
    // files are read as asked.
    if (Result<SwapMemory> swap = swapMemory(); swap && swap->used == 0) wantSwapStatus = false;
  }
  const double ticks = static_cast<double>(options_.clockTicksPerSecond);
  const uint64_t pageSize = static_cast<uint64_t>(options_.pageSize);

  // getdents64 packs records of varying length into this buffer; the alignment is needed because
  // the records are read in place through a dirent64 pointer.
  alignas(struct dirent64) char entries[8192];
  for (;;) {
    ssize_t n = ::getdents64(dirFD, entries, sizeof entries);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("read " + procDir.str(), errno);
    }
    if (n == 0) break;
    for (ssize_t offset = 0; offset < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(entries + offset);
      // Moved on before the entry is examined, so that the continue for a non-process name cannot
      // loop on the same record.
      offset += entry->d_reclen;
      ProcessSample sample;
      if (!parsePID(entry->d_name, sample.pid)) continue;
      bool mayHoldSwap = wantSwapStatus;
      if (wantStat) {
        if (readProcessFileQuiet(dirFD, ProcessFilePath(entry->d_name, "/stat").c_str(), buffer) == 0) {
          if (Result<ProcStat> stat = parseProcStat(buffer)) {
            uint64_t resident = stat->rssPages * pageSize;
            if (fields & kProcessResident) sample.residentBytes = resident;
            if ((fields & kProcessCPUPercent) && uptime) {
              sample.cpuPercent = processCPUPercent(*stat, *uptime, ticks);
            }
            if ((fields & kProcessMemoryPercent) && memTotal && *memTotal > 0) {
              sample.memoryPercent = processMemoryPercent(resident, *memTotal);
            }
            // Known only when stat was read and parsed; otherwise mayHoldSwap keeps the scan-wide
            // setting and status is tried.
            if (stat->vsizeBytes == 0) mayHoldSwap = false;
          }
        }
      }
      if (mayHoldSwap) {
        // This read overwrites the stat text, so the stat values have to be in the sample already.
        // The view stored below points into the same buffer, which the next process reuses.
        if (readProcessFileQuiet(dirFD, ProcessFilePath(entry->d_name, "/status").c_str(), buffer) == 0) {
          sample.status = std::string_view(buffer);
        }
      }
      visit(sample);
    }
  }
  return {};
}

// Starts from the short name in status and turns to the command line only if needsCmdline asks for
// it. The files are read through one open /proc descriptor, and any failure on the way ends the
// call with an error.
Result<std::string> LiveMetricsSource::processName(int pid) {
  KernelPath procDir(options_.root, "/proc");
  Result<UniqueFD> opened = openDirectory(procDir);
  if (!opened) return opened.error();
  const int dirFD = opened->get();

  // The Name line comes first in status, so the head of the file is enough.
  char relative[32];
  char status[1024];
  std::snprintf(relative, sizeof relative, "%d/status", pid);
  Result<size_t> statusSize = readHeadAt(dirFD, relative, status, sizeof status, procDir.view());
  if (!statusSize) return statusSize.error();
  Result<std::string_view> shortName = parseStatusName(std::string_view(status, *statusSize));
  if (!shortName) return shortName.error();
  // The name is a view into the local status array, so it is copied into a string before
  // returning. An unreadable command line does not matter on this path.
  if (!needsCmdline(*shortName)) return std::string(*shortName);

  // Only the first argument matters; read more than the head only when it is longer.
  char head[4096];
  std::snprintf(relative, sizeof relative, "%d/cmdline", pid);
  Result<size_t> headSize = readHeadAt(dirFD, relative, head, sizeof head, procDir.view());
  if (!headSize) return headSize.error();
  std::string_view cmdline(head, *headSize);
  // Declared outside the branch because cmdline may point into it until the name is built at the
  // end.
  std::string whole;
  // A full head without a NUL means that the first argument may run on past 4096 bytes. With a NUL
  // in it the first argument is complete, however long the rest of the command line is.
  if (*headSize == sizeof head && cmdline.find('\0') == std::string_view::npos) {
    if (Status s = readFileAt(dirFD, relative, whole, procDir.view()); !s) return s.error();
    cmdline = whole;
  }
  return std::string(longProcessName(*shortName, cmdline));
}

// The static is initialised once even when several threads make the first call together.
MetricsSource& liveMetrics() {
  // Never destroyed: tasks may still use it while the process exits.
  static LiveMetricsSource* source = new LiveMetricsSource();
  return *source;
}

}  // namespace luma::host
