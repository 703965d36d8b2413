#include "base/log.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace luma::log {
namespace {

thread_local int quietDepth = 0;
std::mutex sinkMutex;
std::function<void(std::string_view)> testSink;
std::atomic<bool> testSinkSet{false};  // read without the lock on every line

// Lines waiting for the writer, in bytes; past this new lines are dropped and counted.
constexpr size_t kQueueBytes = size_t{4} << 20;
// Lines written with one write(2) at most (whole lines; a longer line goes alone).
constexpr size_t kBatchBytes = size_t{64} << 10;
// How long the writer lets lines gather after the first one arrives, so that a busy service
// wakes it about once a millisecond rather than once a line.
constexpr auto kGatherTime = std::chrono::milliseconds(1);

void writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone: nothing sensible to do
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string withPrefix(std::string_view message) {
  // The local time is worked out once a second per thread (it takes the time zone's lock).
  thread_local time_t cachedAt = -1;
  thread_local char prefix[32];
  thread_local size_t n = 0;
  time_t now = time(nullptr);
  if (now != cachedAt) {
    struct tm local {};
    localtime_r(&now, &local);
    n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    cachedAt = now;
  }
  std::string text;
  text.reserve(n + message.size() + 1);
  text.append(prefix, n).append(message).push_back('\n');
  return text;
}

// The one thread that writes to standard error, so that a stalled reader (journald restarting,
// a log shipper that stopped reading) blocks only this thread, never the service's work.
class Writer {
 public:
  // False when no writer thread can run: the caller writes the line itself. Takes the text
  // (moves it) only when it returns true.
  bool enqueue(std::string& text) {
    std::lock_guard lock(mu_);
    if (!started_) start();
    if (failed_) return false;
    if (bytes_ + text.size() > kQueueBytes) {
      ++dropped_;
      return true;
    }
    bytes_ += text.size();
    lines_.push_back(std::move(text));

    if (idle_) {
      idle_ = false;
      ready_.notify_one();
    }
    return true;
  }

  void flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!started_ || failed_) return;
    drained_.wait_for(lock, timeout, [this] { return lines_.empty() && !writing_ && dropped_ == 0; });
  }

 private:
  void start() {
    started_ = true;
    // The thread starts with every signal blocked, so that none is ever delivered to it.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      failed_ = true;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!failed_) std::atexit([] { luma::log::flush(std::chrono::seconds(2)); });
  }

  void run() {
    std::unique_lock lock(mu_);
    std::vector<std::string> taken;
    for (;;) {
      if (lines_.empty()) {
        idle_ = true;
        ready_.wait(lock, [this] { return !lines_.empty(); });
        // Let more lines gather; nobody wakes the writer meanwhile (idle_ is false).
        ready_.wait_for(lock, kGatherTime, [this] { return bytes_ >= kBatchBytes; });
      }
      size_t takenBytes = 0;
      while (!lines_.empty() && (taken.empty() || takenBytes + lines_.front().size() <= kBatchBytes)) {
        takenBytes += lines_.front().size();
        taken.push_back(std::move(lines_.front()));
        lines_.pop_front();
      }
      writing_ = true;
      lock.unlock();
      std::string batch;
      batch.reserve(takenBytes);
      for (const std::string& l : taken) batch += l;
      taken.clear();
      writeAll(STDERR_FILENO, batch);
      lock.lock();
      writing_ = false;
      bytes_ -= takenBytes;
      if (lines_.empty() && dropped_ > 0) {
        std::string note = withPrefix(fmt::format("[log] {} lines dropped while standard error was blocked", dropped_));
        dropped_ = 0;
        writing_ = true;
        lock.unlock();
        writeAll(STDERR_FILENO, note);
        lock.lock();
        writing_ = false;
      }
      if (lines_.empty() && dropped_ == 0) drained_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable drained_;
  std::deque<std::string> lines_;
  size_t bytes_ = 0;
  size_t dropped_ = 0;
  bool writing_ = false;
  bool idle_ = false;  // the writer waits for a line: the next one must wake it
  bool started_ = false;
  bool failed_ = false;
};

Writer& writer() {
  static Writer* w = new Writer();  // never destroyed: lines may come while the process exits
  return *w;
}

}  // namespace

QuietScope::QuietScope() { ++quietDepth; }
QuietScope::~QuietScope() { --quietDepth; }

void line(std::string_view message) {
  if (quietDepth > 0) return;
  if (testSinkSet.load(std::memory_order_acquire)) {
    std::lock_guard lock(sinkMutex);
    if (testSink) {
      testSink(message);
      return;
    }
  }
  std::string text = withPrefix(message);
  if (!writer().enqueue(text)) writeAll(STDERR_FILENO, text);
}

void flush(std::chrono::milliseconds timeout) { writer().flush(timeout); }

void setSinkForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(sinkMutex);
  testSink = std::move(sink);
  testSinkSet.store(static_cast<bool>(testSink), std::memory_order_release);
}

}  // namespace luma::log
