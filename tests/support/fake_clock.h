// A Clock whose time moves only when told to: sleepFor() advances it instantly.
#pragma once

#include <chrono>
#include <mutex>

#include "base/time.h"

namespace luma::test {

class FakeClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  std::chrono::steady_clock::time_point steadyNow() override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  void sleepFor(std::chrono::nanoseconds d) override { advance(d); }
  // Moves both clocks by the same step under one lock; a negative d would move them back.
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    // The system clock may tick more coarsely than a nanosecond, so the conversion must be
    // explicit; any part of d below one tick is dropped.
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    steady_ += d;
  }

 private:
  std::mutex mu_;
  std::chrono::system_clock::time_point wall_{std::chrono::seconds(1'750'000'000)};
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
};

}  // namespace luma::test
