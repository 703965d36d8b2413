#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace luma::log {
namespace {

std::mutex sinkMutex;
std::function<void(std::string_view)> testSink;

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

}  // namespace

void line(std::string_view message) {
  {
    std::lock_guard lock(sinkMutex);
    if (testSink) {
      testSink(message);
      return;
    }
  }
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char prefix[32];
  size_t n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string text;
  text.reserve(n + message.size() + 1);
  text.append(prefix, n).append(message).push_back('\n');
  writeAll(STDERR_FILENO, text);
}

void setSinkForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(sinkMutex);
  testSink = std::move(sink);
}

}  // namespace luma::log
