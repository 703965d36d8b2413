/*
 * Draws a seeded random delay shorter than both the jitter and the interval.
 */
#include "heartbeat/beat_schedule.h"

#include <algorithm>
#include <random>

namespace luma {

std::chrono::milliseconds heartbeatJitterOffset(std::chrono::seconds jitter, std::chrono::seconds interval,
                                                uint64_t seed) {
  if (jitter.count() < 1 || interval.count() < 1) return std::chrono::milliseconds(0);
  std::chrono::milliseconds span = std::min(jitter, interval);
  std::mt19937_64 generator(seed);
  // Both ends are included, so the minus one keeps the offset below the span: 2 s gives 0 to 1999
  // ms.
  std::uniform_int_distribution<int64_t> pick(0, span.count() - 1);
  return std::chrono::milliseconds(pick(generator));
}

}  // namespace luma
