// A MetricsSource whose every answer is chosen by the test, and which records what it was asked.
//
// Each answer is a Script: values queued with push() are handed out one per call and the last one
// repeats; assigning a value or an Error replaces the script with that one answer; an answer never
// scripted fails with "no scripted value". The CPU count and host answer 4 and {"scripted", 1234}
// until the test says otherwise. Disk usage is looked up by path in `disks` first, then taken from
// the `disk` script; with neither it fails as statvfs does for a missing path. Processes are listed
// with only the fields a scan asks for and named by their own `name`.
//
// Calls may come from several threads at once; read the records once they have returned. Copies
// take the scripts and records as they stand.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/metrics_source.h"

namespace luma::test {

template <class T>
class Script {
 public:
  Script() = default;
  Script(const Script& other) : queue_(other.snapshot()) {}
  // Replaces the script with one answer that repeats.
  Script& operator=(Result<T> r) {
    std::lock_guard lock(mu_);
    queue_.clear();
    queue_.push_back(std::move(r));
    return *this;
  }

  void push(Result<T> r) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(r));
  }
  Result<T> next() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return Error("no scripted value");
    if (queue_.size() == 1) return queue_.front();
    Result<T> r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }
  bool empty() const {
    std::lock_guard lock(mu_);
    return queue_.empty();
  }
  void clear() {
    std::lock_guard lock(mu_);
    queue_.clear();
  }

 private:
  std::deque<Result<T>> snapshot() const {
    std::lock_guard lock(mu_);
    return queue_;
  }

  mutable std::mutex mu_;
  std::deque<Result<T>> queue_;
};

class ScriptedMetrics : public host::MetricsSource {
 public:
  struct Process {
    int pid = 0;
    std::optional<double> cpuPercent;
    std::optional<uint64_t> residentBytes;
    std::optional<float> memoryPercent;
    std::optional<std::string> status;  // the text of /proc/<pid>/status
    Result<std::string> name = Error("no such process");
  };

  ScriptedMetrics() {
    cpuCount = 4;
    host = host::HostInfo{"scripted", 1234};
  }
  ScriptedMetrics(const ScriptedMetrics& other) = default;

  Script<std::vector<double>> cpu;
  Script<int> cpuCount;
  Script<host::VirtualMemory> memory;
  Script<host::SwapMemory> swap;
  std::map<std::string, Result<host::DiskUsage>> disks;  // by path, before `disk`
  Script<host::DiskUsage> disk;                          // for every path not in `disks`
  Script<std::vector<host::Partition>> partitionList;
  Script<std::optional<host::NetCounters>> netTotal;
  Script<std::vector<host::NetCounters>> netInterfaces;
  Script<host::HostInfo> host;
  std::optional<Error> processListError;
  std::vector<Process> processes;

  // What was asked.
  std::vector<std::chrono::nanoseconds> cpuIntervals;
  std::vector<std::string> diskPaths;
  int cpuCalls = 0;
  int memoryReads = 0;
  int swapReads = 0;
  int nameLookups = 0;
  int processScans = 0;

  void pushCPU(double v) { cpu.push(std::vector<double>{v}); }
  void pushMemoryPercent(double p) {
    host::VirtualMemory m;
    m.total = 8ull << 30;
    m.used = static_cast<uint64_t>(static_cast<double>(m.total) * p / 100);
    m.usedPercent = p;
    memory.push(m);
  }
  void pushDiskPercent(double p) {
    host::DiskUsage d;
    d.total = 100ull << 30;
    d.used = static_cast<uint64_t>(static_cast<double>(d.total) * p / 100);
    d.free = d.total - d.used;
    d.usedPercent = p;
    disk.push(d);
  }
  void pushSwapPercent(double p) {
    host::SwapMemory s;
    s.total = 2ull << 30;
    s.used = static_cast<uint64_t>(static_cast<double>(s.total) * p / 100);
    s.free = s.total - s.used;
    s.usedPercent = p;
    swap.push(s);
  }
  void pushNet(uint64_t recv, uint64_t sent) { netTotal.push(std::optional<host::NetCounters>({"all", recv, sent})); }

  Result<std::vector<double>> cpuPercent(std::chrono::nanoseconds interval) override {
    {
      std::lock_guard lock(mu_.m);
      ++cpuCalls;
      cpuIntervals.push_back(interval);
    }
    return cpu.next();
  }
  Result<int> logicalCPUCount() override { return cpuCount.next(); }
  Result<host::VirtualMemory> virtualMemory() override {
    count(memoryReads);
    return memory.next();
  }
  Result<host::SwapMemory> swapMemory() override {
    count(swapReads);
    return swap.next();
  }
  Result<host::DiskUsage> diskUsage(const std::string& path) override {
    {
      std::lock_guard lock(mu_.m);
      diskPaths.push_back(path);
    }
    auto it = disks.find(path);
    if (it != disks.end()) return it->second;
    if (disk.empty()) return Error("statvfs " + path + ": no such file or directory");
    return disk.next();
  }
  Result<std::vector<host::Partition>> partitions(bool) override { return partitionList.next(); }
  Result<std::optional<host::NetCounters>> netTotals() override { return netTotal.next(); }
  Result<std::vector<host::NetCounters>> netPerInterface() override { return netInterfaces.next(); }
  Result<host::HostInfo> hostInfo() override { return host.next(); }

  Status forEachProcess(unsigned fields, host::ProcessVisitor visit) override {
    count(processScans);
    if (processListError) return *processListError;
    for (const Process& p : processes) {
      host::ProcessSample sample;
      sample.pid = p.pid;
      if (fields & host::kProcessCPUPercent) sample.cpuPercent = p.cpuPercent;
      if (fields & host::kProcessResident) sample.residentBytes = p.residentBytes;
      if (fields & host::kProcessMemoryPercent) sample.memoryPercent = p.memoryPercent;
      if ((fields & host::kProcessSwapStatus) && p.status) sample.status = std::string_view(*p.status);
      visit(sample);
    }
    return {};
  }
  Result<std::string> processName(int pid) override {
    count(nameLookups);
    for (const Process& p : processes) {
      if (p.pid == pid) return p.name;
    }
    return Error("no such process");
  }

 private:
  // Guards the records; a copy gets a mutex of its own.
  struct Mutex {
    Mutex() = default;
    Mutex(const Mutex&) {}
    std::mutex m;
  };

  void count(int& calls) {
    std::lock_guard lock(mu_.m);
    ++calls;
  }

  Mutex mu_;
};

}  // namespace luma::test
