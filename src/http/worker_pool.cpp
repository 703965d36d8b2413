#include "http/worker_pool.h"

#include <exception>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/log.h"

namespace luma {

WorkerPool::WorkerPool(size_t maxThreads, size_t maxQueued, std::chrono::milliseconds idleTime)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), maxQueued_(maxQueued), idleTime_(idleTime) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  allDone_.wait(lock, [this] { return threads_ == 0; });
}

bool WorkerPool::submit(std::function<void()> task) {
  std::function<void()> refused;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  // Tasks that an idle or starting thread is about to take do not count as waiting.
  size_t takers = idle_ + starting_;
  size_t waiting = queue_.size() > takers ? queue_.size() - takers : 0;
  if (waiting >= maxQueued_ && threads_ >= maxThreads_) {
    refused = std::move(task);
    return false;
  }
  queue_.push_back(std::move(task));
  if (queue_.size() <= takers) {
    if (idle_ > 0) wake_.notify_one();
    return true;
  }
  if (threads_ >= maxThreads_) return true;
  try {
    // Detached: the thread reports its end through threads_, which the destructor waits for;
    // after that report it touches nothing of the pool.
    std::thread([this] { work(); }).detach();
    ++threads_;
    ++starting_;
  } catch (const std::system_error& e) {
    log::print("[MCP ERROR] Cannot start a worker thread: {}", e.what());
    if (threads_ == 0) {  // nobody would ever run it
      refused = std::move(queue_.back());
      queue_.pop_back();
      return false;
    }
  }
  return true;
}

size_t WorkerPool::threadCount() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

size_t WorkerPool::idleCount() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

size_t WorkerPool::queuedCount() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  --starting_;
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      bool woken = wake_.wait_for(lock, idleTime_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken || queue_.empty()) {  // idle for idleTime_, or the pool is going away
        --threads_;
        allDone_.notify_all();
        return;
      }
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      log::print("[MCP ERROR] Request handler failed: {}", escapeControl(e.what()));
    } catch (...) {
      log::line("[MCP ERROR] Request handler failed: unknown exception");
    }
    task = nullptr;  // its captures go before the next wait
    lock.lock();
  }
}

}  // namespace luma
