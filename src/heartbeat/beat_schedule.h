// When the periodic heartbeats come: every interval from the service's start, each one the
// agent's jitter offset after that grid. The offset is drawn once per start, so one agent's beats
// stay an interval apart while the beats of a fleet started at one moment (by configuration
// management) spread over up to an interval instead of reaching the receiver in the same second.
// The first beat at start is never delayed.
#pragma once

#include <chrono>
#include <cstdint>

namespace luma {

// The offset for `jitter` (heartbeat_jitter_seconds) and `interval`: uniform in milliseconds over
// [0, min(jitter, interval)), from a generator seeded with `seed`; 0 when either is below 1 s.
std::chrono::milliseconds heartbeatJitterOffset(std::chrono::seconds jitter, std::chrono::seconds interval,
                                                uint64_t seed);

// The n-th periodic beat (n >= 1) of an agent started at `start`, as the service loop's ticker
// schedules it when it is on time.
template <class TimePoint>
TimePoint periodicBeatTime(TimePoint start, std::chrono::seconds interval, std::chrono::milliseconds offset,
                           int64_t n) {
  return start + offset + n * interval;
}

}  // namespace luma
