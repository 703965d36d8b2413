// The worker pool that runs blocking work off the I/O thread: parallel up to its limit, idle
// threads ended and reused, its queue bounded.
#include "http/worker_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolConcurrency, RunsTasksInParallelUpToItsLimitAndEndsIdleThreads) {
  std::atomic<int> running{0}, peak{0}, done{0};
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  {
    WorkerPool pool(3, 256, 200ms);
    for (int i = 0; i < 6; ++i) {
      pool.submit([&] {
        int now = ++running;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        open.wait_for(2s);
        --running;
        ++done;
      });
    }
    EXPECT_TRUE(test::eventually([&] { return running.load() == 3; }, 2s));
    EXPECT_EQ(pool.threadCount(), 3u);
    gate.set_value();
    pool.submit([] { throw std::runtime_error("boom"); });                       // logged, ends only itself
    EXPECT_TRUE(test::eventually([&] { return pool.threadCount() == 0; }, 2s));  // after 200 ms idle
  }
  EXPECT_EQ(done.load(), 6);
  EXPECT_EQ(peak.load(), 3);
}

// Idle threads take new tasks instead of new threads being started; the queue beyond the running
// tasks is bounded, and a refused task is destroyed unrun.
TEST(WorkerPoolConcurrency, ReusesIdleThreadsAndBoundsItsQueue) {
  WorkerPool pool(2, 2, 10s);
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool.submit([&] { ++done; }));
    ASSERT_TRUE(test::eventually([&] { return done.load() == i + 1 && pool.idleCount() == 1; }, 2s));
  }
  EXPECT_EQ(pool.threadCount(), 1u);  // one call at a time: one thread served them all

  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  for (int i = 0; i < 4; ++i) {  // two run, two wait
    ASSERT_TRUE(pool.submit([&, open] {
      open.wait_for(2s);
      ++done;
    })) << i;
  }
  auto witness = std::make_shared<int>(0);
  EXPECT_FALSE(pool.submit([witness] {}));
  EXPECT_EQ(witness.use_count(), 1);  // dropped at once
  EXPECT_EQ(pool.threadCount(), 2u);
  gate.set_value();
  EXPECT_TRUE(test::eventually([&] { return done.load() == 24; }, 2s));
  EXPECT_TRUE(pool.submit([&] { ++done; }));  // room again
  EXPECT_TRUE(test::eventually([&] { return done.load() == 25; }, 2s));
}

}  // namespace
}  // namespace luma
