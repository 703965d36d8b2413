// Threads for work that may block for minutes (tool calls), so that it never holds up the
// server's I/O threads. At most `maxThreads` tasks run at once; further tasks wait in a queue of
// at most `maxQueued`, and a task beyond that is refused. Threads are started on demand and stay
// for `idleTime` after their last task, so a steady stream of calls reuses them while an idle
// pool soon holds no thread.
//
// submit() is thread-safe. The destructor runs what is queued, then waits for every thread to
// end. A task that throws is logged and ends only itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace luma {

class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads, size_t maxQueued = 256,
                      std::chrono::milliseconds idleTime = std::chrono::seconds(30));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task; false (and the task is destroyed unrun) when `maxQueued` tasks already
  // wait for a thread, or when no thread can be started to run it.
  bool submit(std::function<void()> task);

  // Threads alive right now, those of them waiting for a task, and tasks waiting for a thread
  // (tests).
  size_t threadCount() const;
  size_t idleCount() const;
  size_t queuedCount() const;

 private:
  void work();

  const size_t maxThreads_;
  const size_t maxQueued_;
  const std::chrono::milliseconds idleTime_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable allDone_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;      // threads waiting for a task
  size_t starting_ = 0;  // threads started that have not yet looked for a task
  bool stopping_ = false;
};

}  // namespace luma
