/*
 * Counts the places each key holds under one mutex: acquire() adds a place and hands out a lease,
 * whose destructor calls release().
 */
#include "mcp/policy/call_shares.h"

#include <algorithm>
#include <cstdint>

namespace luma {

std::shared_ptr<CallShares> CallShares::make(size_t perKey, size_t workers) {
  size_t unreserved = SIZE_MAX;
  // With 64 workers 56 places are unreserved; with 4 the eighth rounds to 0, is raised to 1, and
  // leaves 3.
  if (workers > 0) unreserved = workers - std::min(workers, std::max<size_t>(1, workers / 8));
  return std::shared_ptr<CallShares>(new CallShares(perKey == 0 ? 1 : perKey, unreserved));
}

std::shared_ptr<CallShares::Lease> CallShares::acquire(const std::string& key) {
  if (key.empty()) return std::make_shared<Lease>(nullptr, std::string());
  {
    std::lock_guard lock(mu_);
    // Inserts a zero entry for a new key. Since perKey_ is at least 1, such a key is never
    // refused, so no empty entry stays behind.
    size_t& n = held_[key];
    const bool reservedLeft = total_ >= unreserved_;
    if (n >= perKey_ || (reservedLeft && n >= kLightKeyPlaces)) return nullptr;  // n > 0: kept
    ++n;
    ++total_;
  }
  return std::make_shared<Lease>(shared_from_this(), key);
}

size_t CallShares::held(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(key);
  return it == held_.end() ? 0 : it->second;
}

void CallShares::release(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = held_.find(key);
  if (it == held_.end()) return;
  --total_;
  if (--it->second == 0) held_.erase(it);
}

}  // namespace luma
