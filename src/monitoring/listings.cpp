/*
 * Ranks processes by CPU, memory or swap and lists partitions, reading through a MetricsSource and
 * rendering the rows as JSON. rankProcesses scans the processes once and offers each to a bounded
 * TopRows per wanted ranking; finish then sorts the kept rows and looks up their names. The getTop
 * functions each ask it for a single ranking. Lists tell absent from empty: a list without a value
 * means there was nothing to rank or show, and becomes JSON null.
 */
#include "monitoring/listings.h"

#include <algorithm>
#include <array>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/strings.h"
#include "host/proc_file.h"
#include "monitoring/units.h"

namespace luma {
namespace {

// Collects ranking rows and keeps only the `limit` highest by `key` while they arrive, so a
// ranking holds no more rows than it returns. Names are looked up only for the rows kept: a
// name never changes a row's rank, and reading it for every process would double the files read.
class TopRows {
 public:
  static constexpr uint64_t kReserveRows = 64;  // enough for the usual limits; more grows on demand

  // The member pointer picks the field to rank by, so one class serves all rankings. A negative
  // limit keeps nothing, and a huge one reserves no more than kReserveRows at first.
  TopRows(int64_t limit, double ProcessInfo::*key) : limit_(limit < 0 ? 0 : static_cast<uint64_t>(limit)), key_(key) {
    rows_.reserve(std::min<uint64_t>(limit_, kReserveRows));
  }

  void offer(const ProcessInfo& row) {
    // Counted before the limit is checked, so that with limit 0 finish returns an empty list, not
    // an absent one, when rows were offered.
    ++seen_;
    // Also protects the comparison below, since front() must not be called on an empty vector.
    if (limit_ == 0) return;
    // Reversed on purpose: the standard heap functions then keep the smallest key at the front,
    // which is the row a newcomer has to beat.
    auto lower = [this](const ProcessInfo& a, const ProcessInfo& b) { return a.*key_ > b.*key_; };
    if (rows_.size() < limit_) {
      rows_.push_back(row);
      std::push_heap(rows_.begin(), rows_.end(), lower);
    } else if (row.*key_ > rows_.front().*key_) {
      // With limit 2 and keys 5, 9, 7, the first two fill the heap, then 7 beats the front 5 and
      // takes its place. pop_heap moves the smallest row to the back, where it is overwritten. An
      // equal key replaces nothing, so the row that came first stays.
      std::pop_heap(rows_.begin(), rows_.end(), lower);
      rows_.back() = row;
      std::push_heap(rows_.begin(), rows_.end(), lower);
    }
  }

  // The kept rows, highest first, with their names; no list when no row was offered at all.
  ProcessList finish(host::MetricsSource& source) {
    if (seen_ == 0) return std::nullopt;
    // Has to use the same reversed order that built the heap; sorting by it puts the highest key
    // first.
    std::sort_heap(rows_.begin(), rows_.end(),
                   [this](const ProcessInfo& a, const ProcessInfo& b) { return a.*key_ > b.*key_; });
    for (ProcessInfo& row : rows_) {
      // A process can end between the scan and this lookup; its row then stays in the ranking as
      // "unknown".
      Result<std::string> name = source.processName(row.PID);
      row.Name = name ? std::move(*name) : "unknown";
    }
    // Hands the rows over instead of copying them, so finish is meant to be called once.
    return std::move(rows_);
  }

 private:
  uint64_t limit_;
  double ProcessInfo::*key_;
  uint64_t seen_ = 0;
  std::vector<ProcessInfo> rows_;  // a min-heap on key_ until finish()
};

Error processListError(const Error& cause) { return wrap("failed to get processes", cause); }

}  // namespace

boost::json::value toJSON(const ProcessInfo& row) {
  boost::json::object obj;
  obj.emplace("pid", row.PID);
  obj.emplace("name", row.Name);
  // Zero figures are left out, so a row from the CPU ranking carries no memory fields. A measured
  // zero disappears in the same way.
  if (row.CPUPercent != 0) obj.emplace("cpu_percent", row.CPUPercent);
  if (row.MemoryMB != 0) obj.emplace("memory_mb", row.MemoryMB);
  if (row.MemoryPercent != 0) obj.emplace("memory_percent", row.MemoryPercent);
  return obj;
}

boost::json::value toJSON(const PartitionInfo& row) {
  boost::json::object obj;
  obj.emplace("device", row.Device);
  obj.emplace("mountpoint", row.Mountpoint);
  obj.emplace("fstype", row.FSType);
  obj.emplace("total_gb", row.Total);
  obj.emplace("used_gb", row.Used);
  obj.emplace("free_gb", row.Free);
  obj.emplace("used_percent", row.UsedPercent);
  return obj;
}

boost::json::value toJSON(const ProcessList& rows) {
  if (!rows) return nullptr;
  boost::json::array out;
  out.reserve(rows->size());
  for (const ProcessInfo& row : *rows) out.push_back(toJSON(row));
  return out;
}

boost::json::value toJSON(const PartitionList& rows) {
  if (!rows) return nullptr;
  boost::json::array out;
  out.reserve(rows->size());
  for (const PartitionInfo& row : *rows) out.push_back(toJSON(row));
  return out;
}

// A line "VmSwap: 128 kB" gives 128. A status without that line, as kernel threads have, or with
// an unreadable number gives 0, which the swap ranking treats as nothing swapped.
int64_t parseVmSwapKb(std::string_view status) {
  size_t pos = 0;
  std::string_view line;
  while (host::nextLine(status, pos, line)) {
    if (!line.starts_with("VmSwap:")) continue;
    std::array<std::string_view, 2> f;
    int64_t kb = 0;
    if (fields(line, kBlanks, f.data(), f.size()) >= 2 && host::parseI64(f[1], kb)) return kb;
    return 0;
  }
  return 0;
}

Result<ProcessRankings> rankProcesses(host::MetricsSource& source, unsigned rankings, int64_t limit) {
  // Asks the source for just what the wanted rankings need: CPU and swap together request no
  // memory fields.
  unsigned fields = 0;
  if (rankings & kRankByCPU) fields |= host::kProcessCPUPercent;
  if (rankings & kRankByMemory) fields |= host::kProcessResident | host::kProcessMemoryPercent;
  if (rankings & kRankBySwap) fields |= host::kProcessSwapStatus;
  // A ranking that is not wanted keeps no rows (and reserves none).
  auto keep = [&](unsigned ranking) { return (rankings & ranking) ? limit : 0; };
  TopRows byCPU(keep(kRankByCPU), &ProcessInfo::CPUPercent);
  TopRows byMemory(keep(kRankByMemory), &ProcessInfo::MemoryMB);
  TopRows bySwap(keep(kRankBySwap), &ProcessInfo::MemoryMB);
  Status scan = source.forEachProcess(fields, [&](const host::ProcessSample& p) {
    if ((rankings & kRankByCPU) && p.cpuPercent) {
      ProcessInfo row;
      row.PID = p.pid;
      row.CPUPercent = *p.cpuPercent;
      byCPU.offer(row);
    }
    if ((rankings & kRankByMemory) && p.residentBytes) {
      ProcessInfo row;
      row.PID = p.pid;
      row.MemoryMB = bytesToMB(*p.residentBytes);
      // The order depends on MemoryMB alone, so a missing percentage does not cost the process its
      // place; it becomes 0 and toJSON leaves it out.
      row.MemoryPercent = p.memoryPercent ? static_cast<double>(*p.memoryPercent) : 0;
      byMemory.offer(row);
    }
    if ((rankings & kRankBySwap) && p.status) {
      // Processes with nothing swapped are never offered, so when none uses swap the ranking is
      // absent rather than a list of zeros.
      if (int64_t swapKb = parseVmSwapKb(*p.status); swapKb > 0) {
        ProcessInfo row;
        row.PID = p.pid;
        // In this ranking MemoryMB holds the swapped amount, not resident memory.
        row.MemoryMB = static_cast<double>(swapKb) * kPerKiB;
        bySwap.offer(row);
      }
    }
  });
  // A failed scan discards the rows gathered so far; no partial ranking is returned.
  if (!scan) return processListError(scan.error());

  ProcessRankings out;
  if (rankings & kRankByCPU) out.cpu = byCPU.finish(source);
  if (rankings & kRankByMemory) out.memory = byMemory.finish(source);
  if (rankings & kRankBySwap) out.swap = bySwap.finish(source);
  return out;
}

Result<ProcessList> getTopCPUProcesses(host::MetricsSource& source, int64_t limit) {
  Result<ProcessRankings> r = rankProcesses(source, kRankByCPU, limit);
  if (!r) return r.error();
  // A member is not moved implicitly on return, so without std::move the whole list would be
  // copied.
  return std::move(r->cpu);
}

Result<ProcessList> getTopMemoryProcesses(host::MetricsSource& source, int64_t limit) {
  Result<ProcessRankings> r = rankProcesses(source, kRankByMemory, limit);
  if (!r) return r.error();
  return std::move(r->memory);
}

Result<ProcessList> getTopSwapProcesses(host::MetricsSource& source, int64_t limit) {
  Result<ProcessRankings> r = rankProcesses(source, kRankBySwap, limit);
  if (!r) return r.error();
  return std::move(r->swap);
}

Result<PartitionList> getAllPartitions(host::MetricsSource& source) {
  Result<std::vector<host::Partition>> partitions = source.partitions(false);
  if (!partitions) return wrap("failed to get partitions", partitions.error());
  std::vector<PartitionInfo> rows;
  for (host::Partition& p : *partitions) {
    Result<host::DiskUsage> usage = source.diskUsage(p.mountpoint);
    // One mount point that cannot be read costs only its own row; the call fails only when the
    // partitions cannot be listed.
    if (!usage) continue;
    PartitionInfo row;
    row.Device = std::move(p.device);
    // Moved only after diskUsage has read the mount point above.
    row.Mountpoint = std::move(p.mountpoint);
    row.FSType = std::move(p.fstype);
    row.Total = bytesToGB(usage->total);
    row.Used = bytesToGB(usage->used);
    row.Free = bytesToGB(usage->free);
    row.UsedPercent = usage->usedPercent;
    rows.push_back(std::move(row));
  }
  // With no readable partition the result is the absent list, which toJSON writes as null rather
  // than [].
  if (rows.empty()) return PartitionList();
  return PartitionList(std::move(rows));
}

Result<ProcessList> getTopCPUProcesses(int64_t limit) { return getTopCPUProcesses(host::liveMetrics(), limit); }
Result<ProcessList> getTopMemoryProcesses(int64_t limit) { return getTopMemoryProcesses(host::liveMetrics(), limit); }
Result<ProcessList> getTopSwapProcesses(int64_t limit) { return getTopSwapProcesses(host::liveMetrics(), limit); }
Result<PartitionList> getAllPartitions() { return getAllPartitions(host::liveMetrics()); }

}  // namespace luma
