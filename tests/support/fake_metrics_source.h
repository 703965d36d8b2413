// A MetricsSource whose every answer is set by the test: plain values or errors, a process table
// of samples, per-path disk usage. Unset answers fail with "not scripted".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/metrics_source.h"

namespace luma::test {

// No lock guards the members, so set the answers before another thread calls in and read the
// counters once it has finished.
class FakeMetricsSource : public host::MetricsSource {
 public:
  struct Process {
    int pid = 0;
    std::optional<double> cpuPercent;
    std::optional<uint64_t> residentBytes;
    std::optional<float> memoryPercent;
    std::optional<std::string> status;
    // A process left without a name is still listed by forEachProcess(), but processName() fails
    // for it, as when a process ends between the two calls.
    Result<std::string> name = Error("no such process");
  };

  Result<std::vector<double>> cpu = Error("not scripted");
  Result<int> cpuCount = Error("not scripted");
  Result<host::VirtualMemory> memory = Error("not scripted");
  Result<host::SwapMemory> swap = Error("not scripted");
  std::map<std::string, Result<host::DiskUsage>> disks;  // by path; missing paths fail
  Result<std::vector<host::Partition>> devicePartitions = Error("not scripted");
  Result<std::vector<host::Partition>> allPartitions = Error("not scripted");
  Result<std::optional<host::NetCounters>> netTotal = Error("not scripted");
  Result<std::vector<host::NetCounters>> netInterfaces = Error("not scripted");
  Result<host::HostInfo> host = Error("not scripted");
  // When set, forEachProcess() returns this error before visiting anything, whatever `processes`
  // holds.
  std::optional<Error> processListError;
  std::vector<Process> processes;

  std::vector<std::chrono::nanoseconds> cpuIntervals;  // every interval asked for
  std::vector<std::string> diskPaths;                  // every path asked for
  int nameLookups = 0;
  int memoryReads = 0;
  int swapReads = 0;

  // Records the interval and returns at once, so a test can check the requested sampling time
  // without waiting for it.
  Result<std::vector<double>> cpuPercent(std::chrono::nanoseconds interval) override {
    cpuIntervals.push_back(interval);
    return cpu;
  }
  Result<int> logicalCPUCount() override { return cpuCount; }
  Result<host::VirtualMemory> virtualMemory() override {
    ++memoryReads;
    return memory;
  }
  Result<host::SwapMemory> swapMemory() override {
    ++swapReads;
    return swap;
  }
  Result<host::DiskUsage> diskUsage(const std::string& path) override {
    diskPaths.push_back(path);
    auto it = disks.find(path);
    if (it == disks.end()) return Error("statvfs " + path + ": no such file or directory");
    return it->second;
  }
  Result<std::vector<host::Partition>> partitions(bool all) override {
    return all ? allPartitions : devicePartitions;
  }
  Result<std::optional<host::NetCounters>> netTotals() override { return netTotal; }
  Result<std::vector<host::NetCounters>> netPerInterface() override { return netInterfaces; }
  Result<host::HostInfo> hostInfo() override { return host; }

  // Copies only the fields whose bits are set in `fields`; the others keep the defaults of a fresh
  // sample. Code that reads a field it forgot to request therefore sees no scripted value.
  Status forEachProcess(unsigned fields, host::ProcessVisitor visit) override {
    if (processListError) return *processListError;
    for (const Process& p : processes) {
      host::ProcessSample sample;
      sample.pid = p.pid;
      if (fields & host::kProcessCPUPercent) sample.cpuPercent = p.cpuPercent;
      if (fields & host::kProcessResident) sample.residentBytes = p.residentBytes;
      if (fields & host::kProcessMemoryPercent) sample.memoryPercent = p.memoryPercent;
      // The view borrows the string held in `processes`, so a visitor must copy the status if it
      // needs it after the table changes.
      if ((fields & host::kProcessStatus) && p.status) sample.status = std::string_view(*p.status);
      visit(sample);
    }
    return {};
  }
  // Counts failed lookups too. With a duplicate pid the first entry in the table answers.
  Result<std::string> processName(int pid) override {
    ++nameLookups;
    for (const Process& p : processes) {
      if (p.pid == pid) return p.name;
    }
    return Error("no such process");
  }
};

}  // namespace luma::test
