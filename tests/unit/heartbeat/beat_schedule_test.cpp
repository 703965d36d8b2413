// The heartbeat's jitter: the offset's range, and a simulated fleet of 10,000 agents started by
// configuration management within a fifth of a second, whose beats reach one receiver.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "heartbeat/beat_schedule.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

TEST(BeatScheduleTest, OffsetRange) {
  EXPECT_EQ(heartbeatJitterOffset(0s, 60s, 1), 0ms);  // the default: on the grid
  EXPECT_EQ(heartbeatJitterOffset(30s, 0s, 1), 0ms);
  EXPECT_EQ(heartbeatJitterOffset(30s, 60s, 7), heartbeatJitterOffset(30s, 60s, 7));  // drawn from the seed
  std::chrono::milliseconds lowest = 1h, highest = 0ms;
  for (uint64_t seed = 0; seed < 2000; ++seed) {
    auto offset = heartbeatJitterOffset(30s, 60s, seed);
    lowest = std::min(lowest, offset);
    highest = std::max(highest, offset);
    // A jitter beyond the interval is held to the interval.
    auto capped = heartbeatJitterOffset(600s, 60s, seed);
    ASSERT_GE(capped, 0ms);
    ASSERT_LT(capped, 60s);
  }
  EXPECT_GE(lowest, 0ms);
  EXPECT_LT(lowest, 1s);
  EXPECT_LT(highest, 30s);
  EXPECT_GE(highest, 29s);
}

// The busiest second at the receiver and the number of seconds that see a beat, over the first
// `beats` periodic beats of every agent.
struct Spread {
  size_t busiest = 0;
  size_t seconds = 0;
};

Spread simulateFleet(size_t agents, std::chrono::seconds interval, std::chrono::seconds jitter, int beats) {
  using Time = std::chrono::steady_clock::time_point;
  const Time t0{};
  std::mt19937_64 starts(42);
  std::uniform_int_distribution<int64_t> startSkew(0, 199);  // every agent started within 200 ms
  std::map<int64_t, size_t> perSecond;
  for (size_t agent = 0; agent < agents; ++agent) {
    Time start = t0 + std::chrono::milliseconds(startSkew(starts));
    auto offset = heartbeatJitterOffset(jitter, interval, /*seed=*/agent * 7919 + 1);
    for (int n = 1; n <= beats; ++n) {
      Time at = periodicBeatTime(start, interval, offset, n);
      ++perSecond[std::chrono::duration_cast<std::chrono::seconds>(at - t0).count()];
    }
  }
  Spread s;
  s.seconds = perSecond.size();
  for (const auto& [second, count] : perSecond) s.busiest = std::max(s.busiest, count);
  return s;
}

TEST(BeatScheduleTest, FleetOfTenThousandSpreadsItsBeats) {
  const size_t agents = 10'000;
  const int beats = 5;
  Spread without = simulateFleet(agents, 60s, 0s, beats);
  Spread with = simulateFleet(agents, 60s, 60s, beats);
  Spread some = simulateFleet(agents, 60s, 10s, beats);
  std::cout << "10000 agents, 60 s interval, beats per second at the receiver (busiest second / seconds with "
               "beats over 5 intervals): no jitter "
            << without.busiest << "/" << without.seconds << ", 10 s jitter " << some.busiest << "/" << some.seconds
            << ", 60 s jitter " << with.busiest << "/" << with.seconds << "\n";
  // Without jitter every beat of a round lands in the same second.
  EXPECT_EQ(without.busiest, agents);
  EXPECT_EQ(without.seconds, static_cast<size_t>(beats));
  // With 60 s of jitter the rounds fill every second: about 167 beats each (10000 / 60), and no
  // second gets twice that.
  EXPECT_GE(with.seconds, static_cast<size_t>(60 * beats));
  EXPECT_LT(with.busiest, 2 * agents / 60);
  // 10 s of jitter spreads a round over ten seconds (about 1000 each).
  EXPECT_GE(some.seconds, static_cast<size_t>(10 * beats));
  EXPECT_LT(some.busiest, 2 * agents / 10);
}

}  // namespace
}  // namespace luma
