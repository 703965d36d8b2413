// Threads for work that may block for minutes (tool calls), so that it never holds up the
// server's I/O threads. A task starts at once on a thread of its own as long as fewer than
// `maxThreads` are busy; beyond that it waits its turn. Threads are started on demand and end
// when no task is waiting, so an idle pool holds no thread.
//
// submit() is thread-safe. The destructor waits for every submitted task to finish. A task that
// throws is logged and ends only itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace luma {

class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);

  // Threads alive right now (tests).
  size_t threadCount() const;

 private:
  void work();

  const size_t maxThreads_;
  mutable std::mutex mutex_;
  std::condition_variable allDone_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
};

}  // namespace luma
