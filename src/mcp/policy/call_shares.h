// Each API key's share of the tool-call places (running or waiting for a thread), so that one key
// that floods slow calls cannot take every thread and every waiting place: past its share a key
// gets the busy reply, while the calls of other keys still find a thread. Calls without a key (a
// server that has none) are not counted. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace luma {

class CallShares : public std::enable_shared_from_this<CallShares> {
 public:
  // Held while a call is in the server; gives its place back when destroyed.
  class Lease;

  // Use make(): leases keep the shares alive.
  static std::shared_ptr<CallShares> make(size_t perKey);
  CallShares(const CallShares&) = delete;
  CallShares& operator=(const CallShares&) = delete;

  // A place for one call of `key` (its name; "" for none), or null when the key already holds
  // its share.
  std::shared_ptr<Lease> acquire(const std::string& key);
  // Places that `key` holds now (tests).
  size_t held(const std::string& key) const;

 private:
  explicit CallShares(size_t perKey) : perKey_(perKey) {}
  void release(const std::string& key);

  const size_t perKey_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, size_t> held_;
};

class CallShares::Lease {
 public:
  Lease(std::shared_ptr<CallShares> shares, std::string key) : shares_(std::move(shares)), key_(std::move(key)) {}
  ~Lease() {
    if (shares_) shares_->release(key_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

 private:
  std::shared_ptr<CallShares> shares_;  // null: a call without a key, never counted
  std::string key_;
};

}  // namespace luma
