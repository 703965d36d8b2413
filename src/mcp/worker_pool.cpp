#include "mcp/worker_pool.h"

#include <exception>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/log.h"

namespace luma {

WorkerPool::WorkerPool(size_t maxThreads) : maxThreads_(maxThreads == 0 ? 1 : maxThreads) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  allDone_.wait(lock, [this] { return threads_ == 0; });
}

void WorkerPool::submit(std::function<void()> task) {
  std::function<void()> dropped;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  if (threads_ >= maxThreads_) return;
  try {
    // Detached: the thread reports its end through threads_, which the destructor waits for;
    // after that report it touches nothing of the pool.
    std::thread([this] { work(); }).detach();
    ++threads_;
  } catch (const std::system_error& e) {
    log::print("[MCP ERROR] Cannot start a worker thread: {}", e.what());
    if (threads_ == 0) {  // nobody would ever run it: drop it (its reply is never sent)
      dropped = std::move(queue_.back());
      queue_.pop_back();
    }
  }
}

size_t WorkerPool::threadCount() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        --threads_;
        allDone_.notify_all();
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      log::print("[MCP ERROR] Request handler failed: {}", escapeControl(e.what()));
    } catch (...) {
      log::line("[MCP ERROR] Request handler failed: unknown exception");
    }
  }
}

}  // namespace luma
