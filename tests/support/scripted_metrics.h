// A MetricsSource whose every value is chosen by the test. Values queued with push*() are handed
// out one per call; when a queue runs dry the last value repeats. A queued Error fails that call.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <variant>

#include "host/metrics_source.h"

namespace luma::test {

template <class T>
class Script {
 public:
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
  void clear() {
    std::lock_guard lock(mu_);
    queue_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::deque<Result<T>> queue_;
};

class ScriptedMetrics : public host::MetricsSource {
 public:
  Script<std::vector<double>> cpu;
  Script<host::VirtualMemory> memory;
  Script<host::SwapMemory> swap;
  Script<host::DiskUsage> disk;
  Script<std::optional<host::NetCounters>> netTotal;
  Script<std::vector<host::NetCounters>> netInterfaces;
  Script<std::vector<host::Partition>> partitionList;
  std::vector<host::ProcessSample> processes;
  bool processListFails = false;
  std::map<int, std::string> names;
  std::atomic<int> cpuCalls{0};
  std::atomic<int> processScans{0};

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

  Result<std::vector<double>> cpuPercent(std::chrono::nanoseconds) override {
    ++cpuCalls;
    return cpu.next();
  }
  Result<int> logicalCPUCount() override { return 4; }
  Result<host::VirtualMemory> virtualMemory() override { return memory.next(); }
  Result<host::SwapMemory> swapMemory() override { return swap.next(); }
  Result<host::DiskUsage> diskUsage(const std::string&) override { return disk.next(); }
  Result<std::vector<host::Partition>> partitions(bool) override { return partitionList.next(); }
  Result<std::optional<host::NetCounters>> netTotals() override { return netTotal.next(); }
  Result<std::vector<host::NetCounters>> netPerInterface() override { return netInterfaces.next(); }
  Result<host::HostInfo> hostInfo() override { return host::HostInfo{"scripted", 1234}; }
  Status forEachProcess(unsigned, host::ProcessVisitor visit) override {
    ++processScans;
    if (processListFails) return Error("open /proc: permission denied");
    for (const auto& p : processes) visit(p);
    return {};
  }
  Result<std::string> processName(int pid) override {
    auto it = names.find(pid);
    if (it == names.end()) return Error("no such process");
    return it->second;
  }
};

}  // namespace luma::test
