// Each API key's share of the tool-call places (running or waiting for a thread), so that keys
// that flood slow calls cannot take every thread and every waiting place: past its share a key
// gets the busy reply, while the calls of other keys still find a thread. Calls without a key (a
// server that has none) are not counted. Thread-safe.
//
// One share alone does not protect the others: two keys at half the threads each fill them all.
// So the last places of the worker threads are kept for keys that are not flooding: once the keys
// together hold `workers - reserved` places, a key takes another only while it holds fewer than
// kLightKeyPlaces. `reserved` is an eighth of the threads (8 of 64), at least one; with no
// threads given nothing is reserved. Flooding keys then hold
// at most `workers - reserved` places between them, and a key with a call or two still finds a
// thread at once.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace luma {

// Places a key may hold and still take one of the reserved places.
inline constexpr size_t kLightKeyPlaces = 2;

class CallShares : public std::enable_shared_from_this<CallShares> {
 public:
  // Held while a call is in the server; gives its place back when destroyed.
  class Lease;

  // Use make(): leases keep the shares alive. `workers`: the threads that run tool calls, whose
  // last places are kept for keys that are not flooding (0: none kept).
  static std::shared_ptr<CallShares> make(size_t perKey, size_t workers = 0);
  CallShares(const CallShares&) = delete;
  CallShares& operator=(const CallShares&) = delete;

  // A place for one call of `key` (its name; "" for none), or null when the key already holds
  // its share, or the places left are reserved and the key holds kLightKeyPlaces or more.
  std::shared_ptr<Lease> acquire(const std::string& key);
  // Places that `key` holds now (tests).
  size_t held(const std::string& key) const;
  // Places that all keys together may hold before only light keys may take more (tests).
  size_t unreserved() const { return unreserved_; }

 private:
  CallShares(size_t perKey, size_t unreserved) : perKey_(perKey), unreserved_(unreserved) {}
  void release(const std::string& key);

  const size_t perKey_;
  const size_t unreserved_;  // SIZE_MAX: nothing reserved
  mutable std::mutex mu_;
  std::unordered_map<std::string, size_t> held_;
  size_t total_ = 0;  // places held by all keys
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
