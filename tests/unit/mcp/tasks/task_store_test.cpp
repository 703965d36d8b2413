// The task store: its bounds (finished tasks kept, time-to-live on an injected clock), its
// owners, cancellation and the requests that wait for a task to end.
#include "mcp/tasks/task_store.h"

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

MethodOutcome okResult() {
  json::object o;
  o["isError"] = false;
  return json::value(std::move(o));
}

TEST(TaskStore, IdsAreRandomAndDistinct) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    std::string id = newTaskID();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 1000u);
}

// Of the finished tasks the newest are kept; one in flight is never dropped, however old.
TEST(TaskStore, KeepsTheNewestFinishedAndEveryTaskInFlight) {
  test::FakeClock clock;
  TaskStore store(clock, TaskLimits{.maxFinished = 3});
  std::string running = store.create("k", "t", false, std::nullopt).view.id;
  std::vector<std::string> done;
  for (int i = 0; i < 5; ++i) {
    done.push_back(store.create("k", "t", false, std::nullopt).view.id);
    store.finish(done.back(), okResult());
  }
  // Each creation made room for itself: the three newest finished remain beside the one running.
  EXPECT_EQ(store.size(), 4u);
  EXPECT_EQ(store.inFlight(), 1u);
  EXPECT_TRUE(store.get("k", running));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(store.get("k", done[i]).has_value(), i >= 2) << i;
}

// The outcomes kept are bounded in bytes too: the oldest finished go first, the newest stays
// however large.
TEST(TaskStore, KeepsOutcomesWithinTheirByteBudget) {
  test::FakeClock clock;
  TaskStore store(clock, TaskLimits{.maxFinishedBytes = 1000});
  auto sized = [](size_t n) {
    json::object o;
    o["text"] = std::string(n, 'x');
    return MethodOutcome(json::value(std::move(o)));
  };
  std::string running = store.create("k", "t", false, std::nullopt).view.id;
  std::vector<std::string> ids;
  for (size_t bytes : {400, 400, 400, 5000}) {
    ids.push_back(store.create("k", "t", false, std::nullopt).view.id);
    store.finish(ids.back(), sized(bytes));
    if (ids.size() == 3) {
      EXPECT_FALSE(store.get("k", ids[0]));
      EXPECT_TRUE(store.get("k", ids[1]) && store.get("k", ids[2]));
    }
  }
  EXPECT_FALSE(store.get("k", ids[1]) || store.get("k", ids[2]));
  EXPECT_TRUE(store.get("k", ids[3]));
  EXPECT_TRUE(store.get("k", running));
}

MethodOutcome sizedResult(size_t n) {
  json::object o;
  o["text"] = std::string(n, 'x');
  return json::value(std::move(o));
}

// The bounds hold per owner: another owner's many or large tasks never push out this owner's
// finished one; past the caps of all owners together, the owner holding the most gives first.
TEST(TaskStore, OneOwnersTasksNeverPushOutAnothers) {
  struct Case {
    const char* name;
    TaskLimits limits;
    size_t otherTasks;
    size_t otherBytes;
    size_t otherKept;  // of the other owner's tasks, the newest this many remain
  } cases[] = {
      {"by count", TaskLimits{}, 200, 10, 100},
      {"by bytes", TaskLimits{.maxFinishedBytes = 1000}, 3, 800, 1},
      {"by count, all owners", TaskLimits{.maxFinishedTotal = 10}, 20, 10, 9},
      {"by bytes, all owners", TaskLimits{.maxFinishedBytesTotal = 3000}, 10, 700, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeClock clock;
    TaskStore store(clock, c.limits);
    std::string mine = store.create("admin", "t", false, std::nullopt).view.id;
    store.finish(mine, sizedResult(400));
    std::vector<std::string> theirs;
    for (size_t i = 0; i < c.otherTasks; ++i) {
      theirs.push_back(store.create("reader", "t", false, std::nullopt).view.id);
      store.finish(theirs.back(), sizedResult(c.otherBytes));
    }
    EXPECT_TRUE(store.get("admin", mine));
    EXPECT_EQ(store.list("reader").size(), c.otherKept);
    EXPECT_TRUE(store.get("reader", theirs.back()));
  }
}

TEST(TaskStore, TimeToLiveIsBoundedAndCountsFromCreation) {
  test::FakeClock clock;
  const TaskLimits limits{.defaultTTL = 60s, .maxTTL = 600s, .minTTL = 10s, .keepAfterFinish = 5s};
  TaskStore store(clock, limits);
  struct Case {
    std::optional<std::chrono::milliseconds> requested;
    std::chrono::milliseconds granted;
  } cases[] = {{std::nullopt, 60s}, {30s, 30s}, {1ms, 10s}, {std::chrono::hours(100), 600s}};
  for (const Case& c : cases) {
    EXPECT_EQ(store.create("k", "t", false, c.requested).view.ttl, c.granted)
        << (c.requested ? c.requested->count() : -1);
  }

  std::string id = store.create("k", "t", false, 30s).view.id;
  clock.advance(10s);
  store.finish(id, okResult());
  clock.advance(19s);
  EXPECT_TRUE(store.get("k", id));
  clock.advance(1s);
  EXPECT_FALSE(store.get("k", id)) << "expired 30 s after its creation";

  // A task in flight outlives its time-to-live; once done it is kept a while, and its reported
  // time-to-live says how long.
  std::string slow = store.create("k", "t", false, 10s).view.id;
  clock.advance(100s);
  ASSERT_TRUE(store.get("k", slow));
  store.finish(slow, okResult());
  EXPECT_EQ(store.get("k", slow)->ttl, 105s);
  clock.advance(4s);
  EXPECT_TRUE(store.get("k", slow));
  clock.advance(1s);
  EXPECT_FALSE(store.get("k", slow));
  // The four never finished: still there.
  EXPECT_EQ(store.list("k").size(), 4u);
}

// A task is its owner's alone: to everyone else its id is unknown, whatever they do with it.
TEST(TaskStore, AnotherOwnerFindsNothing) {
  test::FakeClock clock;
  TaskStore store(clock);
  TaskStore::Created mine = store.create("alice", "t", false, std::nullopt);
  const std::string& id = mine.view.id;
  store.create("bob", "t", false, std::nullopt);
  for (std::string other : {"bob", "", "Alice"}) {
    EXPECT_FALSE(store.get(other, id)) << other;
    EXPECT_EQ(store.cancel(other, id, 10ms).outcome, TaskStore::CancelOutcome::NotFound) << other;
    EXPECT_EQ(store.whenFinished(other, id, [](const TaskView&) { FAIL(); }).outcome, TaskStore::WaitOutcome::NotFound)
        << other;
    for (const TaskView& t : store.list(other)) EXPECT_NE(t.id, id) << other;
  }
  EXPECT_FALSE(mine.control->cancelled());
  ASSERT_EQ(store.list("alice").size(), 1u);
  EXPECT_EQ(store.list("alice")[0].id, id);
}

TEST(TaskStore, CancellationReachesTheRunOnceAndNotAnEndedTask) {
  test::FakeClock clock;
  TaskStore store(clock);
  TaskStore::Created queued = store.create("k", "t", false, std::nullopt);
  TaskStore::Created running = store.create("k", "t", true, std::nullopt);
  ASSERT_TRUE(store.start(running.view.id));

  TaskStore::Cancelled first = store.cancel("k", queued.view.id, 10ms);
  EXPECT_EQ(first.outcome, TaskStore::CancelOutcome::Requested);
  EXPECT_TRUE(first.view.cancelRequested);
  EXPECT_TRUE(queued.control->cancelled());
  EXPECT_EQ(store.cancel("k", queued.view.id, 10ms).outcome, TaskStore::CancelOutcome::AlreadyEnded);
  // Cancelled while it waited for a thread: its tool must not run.
  EXPECT_FALSE(store.start(queued.view.id));

  EXPECT_EQ(store.cancel("k", running.view.id, 10ms).outcome, TaskStore::CancelOutcome::Requested);
  EXPECT_TRUE(store.get("k", running.view.id)->started);

  TaskStore::Created done = store.create("k", "t", false, std::nullopt);
  store.finish(done.view.id, okResult());
  EXPECT_EQ(store.cancel("k", done.view.id, 10ms).outcome, TaskStore::CancelOutcome::AlreadyEnded);
  EXPECT_FALSE(done.control->cancelled());
}

TEST(TaskStore, WaitersGetTheEndedTaskOnceAndAreBounded) {
  test::FakeClock clock;
  TaskStore store(clock, TaskLimits{.maxWaitersPerTask = 2});
  std::string id = store.create("k", "t", false, std::nullopt).view.id;
  int called = 0;
  auto waiter = [&](const TaskView& t) {
    ++called;
    EXPECT_TRUE(t.finished());
  };
  EXPECT_EQ(store.whenFinished("k", id, waiter).outcome, TaskStore::WaitOutcome::Waiting);
  EXPECT_EQ(store.whenFinished("k", id, waiter).outcome, TaskStore::WaitOutcome::Waiting);
  EXPECT_EQ(store.whenFinished("k", id, waiter).outcome, TaskStore::WaitOutcome::TooManyWaiting);
  store.setProgress(id, "Setting up x");
  EXPECT_EQ(store.get("k", id)->progress, "Setting up x");
  store.finish(id, JSONRPCError{rpc::kServerError, "boom"});
  store.finish(id, okResult());  // a task ends once
  EXPECT_EQ(called, 2);
  TaskStore::Waited ready = store.whenFinished("k", id, waiter);
  ASSERT_EQ(ready.outcome, TaskStore::WaitOutcome::Ready);
  EXPECT_TRUE(std::holds_alternative<JSONRPCError>(*ready.view.outcome));
  EXPECT_TRUE(ready.view.progress.empty());
  EXPECT_EQ(called, 2);
}

// A wait ends once its client has gone or its deadline has passed, with the task still in flight,
// and gives its place back; an owner's waiters across its tasks are bounded, another owner's not.
TEST(TaskStore, WaitsEndWithTheirClientOrDeadlineAndAreBoundedPerOwner) {
  test::FakeClock clock;
  // (the watch thread never sweeps here: the test does, on its clock)
  TaskStore store(clock, TaskLimits{.maxWaitersPerOwner = 3, .waiterDeadline = 60s, .waiterWatchEvery = 1h});
  std::string first = store.create("k", "t", false, std::nullopt).view.id;
  std::string second = store.create("k", "t", false, std::nullopt).view.id;
  std::string others = store.create("j", "t", false, std::nullopt).view.id;
  std::vector<std::string> ended;  // "finished" or "in flight", in the order called
  auto waiter = [&](const TaskView& t) { ended.push_back(t.finished() ? "finished" : "in flight"); };
  auto gone = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(store.whenFinished("k", first, waiter, gone).outcome, TaskStore::WaitOutcome::Waiting);
  clock.advance(30s);
  EXPECT_EQ(store.whenFinished("k", first, waiter).outcome, TaskStore::WaitOutcome::Waiting);
  EXPECT_EQ(store.whenFinished("k", second, waiter).outcome, TaskStore::WaitOutcome::Waiting);
  EXPECT_EQ(store.whenFinished("k", second, waiter).outcome, TaskStore::WaitOutcome::TooManyWaiting);
  EXPECT_EQ(store.whenFinished("j", others, waiter).outcome, TaskStore::WaitOutcome::Waiting);
  EXPECT_EQ(store.waiting("k"), 3u);

  store.sweepWaiters();
  EXPECT_TRUE(ended.empty());
  gone->store(true);
  store.sweepWaiters();
  EXPECT_EQ(ended, std::vector<std::string>{"in flight"});
  EXPECT_EQ(store.waiting("k"), 2u);
  clock.advance(30s);
  store.sweepWaiters();
  EXPECT_EQ(ended.size(), 1u);
  EXPECT_EQ(store.whenFinished("k", second, waiter).outcome, TaskStore::WaitOutcome::Waiting);

  // 60 s after the waits of the 30th second began: those end; the newest still waits, and gets
  // the outcome.
  clock.advance(30s);
  store.sweepWaiters();
  EXPECT_EQ(ended.size(), 4u);
  EXPECT_EQ(store.waiting("k"), 1u);
  EXPECT_EQ(store.waiting("j"), 0u);
  store.finish(first, okResult());
  store.finish(second, okResult());
  EXPECT_EQ(ended, (std::vector<std::string>{"in flight", "in flight", "in flight", "in flight", "finished"}));
  EXPECT_EQ(store.waiting("k"), 0u);
}

// Owners that create, poll, wait for, cancel and finish tasks all at once: each sees only its
// own, every waiter is called once, and the cap holds.
TEST(TaskStoreConcurrency, ManyOwnersAtOnce) {
  TaskStore store(systemClock(), TaskLimits{.maxFinished = 40, .maxFinishedTotal = 40});
  constexpr int kOwners = 8, kTasks = 50;
  std::atomic<int> waitersCalled{0}, waiting{0};
  std::vector<std::thread> threads;
  for (int o = 0; o < kOwners; ++o) {
    threads.emplace_back([&, owner = "owner" + std::to_string(o)] {
      std::set<std::string> mine;
      for (int i = 0; i < kTasks; ++i) {
        TaskStore::Created t = store.create(owner, "t", false, std::nullopt);
        mine.insert(t.view.id);
        if (store.whenFinished(owner, t.view.id, [&](const TaskView&) { ++waitersCalled; }).outcome ==
            TaskStore::WaitOutcome::Waiting)
          ++waiting;
        std::thread finisher([&store, id = t.view.id] {
          store.start(id);
          store.finish(id, okResult());
        });
        if (i % 3 == 0) store.cancel(owner, t.view.id, 1ms);
        // (a listed task may end and make room for another owner's before a later look)
        for (const TaskView& seen : store.list(owner)) EXPECT_TRUE(mine.count(seen.id)) << seen.id;
        EXPECT_FALSE(store.get("someone else", t.view.id));
        finisher.join();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(waitersCalled.load(), waiting.load());
  EXPECT_EQ(waiting.load(), kOwners * kTasks);
  EXPECT_EQ(store.inFlight(), 0u);
  // Room is made at each creation; tasks in flight then (one per owner at most) finish later.
  EXPECT_LE(store.size(), 40u + kOwners);
}

}  // namespace
}  // namespace luma
