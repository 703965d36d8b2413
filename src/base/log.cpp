#include "base/log.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace luma::log {
namespace {

thread_local int quietDepth = 0;
std::mutex sinkMutex;
std::function<void(std::string_view)> testSink;

// Lines waiting for the writer, in bytes; past this new lines are dropped and counted.
constexpr size_t kQueueBytes = size_t{4} << 20;
// Lines written with one write(2) at most (whole lines; a longer line goes alone).
constexpr size_t kBatchBytes = size_t{64} << 10;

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
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char prefix[32];
  size_t n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string text;
  text.reserve(n + message.size() + 1);
  text.append(prefix, n).append(message).push_back('\n');
  return text;
}

// The one thread that writes to standard error, so that a stalled reader (journald restarting,
// a log shipper that stopped reading) blocks only this thread, never the service's work.
class Writer {
 public:
  // False when no writer thread can run: the caller writes the line itself.
  bool enqueue(std::string text) {
    std::lock_guard lock(mu_);
    if (!started_) start();
    if (failed_) return false;
    if (bytes_ + text.size() > kQueueBytes) {
      ++dropped_;
      return true;
    }
    bytes_ += text.size();
    lines_.push_back(std::move(text));
    ready_.notify_one();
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
    for (;;) {
      ready_.wait(lock, [this] { return !lines_.empty(); });
      std::string batch;
      size_t taken = 0;
      while (!lines_.empty() && (batch.empty() || batch.size() + lines_.front().size() <= kBatchBytes)) {
        batch += lines_.front();
        taken += lines_.front().size();
        lines_.pop_front();
      }
      writing_ = true;
      lock.unlock();
      writeAll(STDERR_FILENO, batch);
      lock.lock();
      writing_ = false;
      bytes_ -= taken;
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
  {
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
}

}  // namespace luma::log
