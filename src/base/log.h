// The process-wide logger. Every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS <message>\n" in local time. There are no levels. Thread-safe.
//
// line() never waits for standard error: it hands the line to one writer thread through a queue
// of at most 4 MiB, so a reader that stops draining the log cannot stall the service. Lines keep
// their order and are written whole, never mixed. When the queue is full, new lines are dropped
// and counted, and "[log] N lines dropped while standard error was blocked" is written once the
// queue has drained. At exit() what is queued is flushed (for at most 2 s); before _exit() call
// flush().
//
// Text that comes from outside (URLs, client values, addresses) must pass through
// escapeControl() (base/format.h) before it is placed in a line.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace luma::log {

// Writes one line: prefix + message + "\n".
void line(std::string_view message);

template <class... Args>
void print(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

// While alive, lines logged on the calling thread are dropped (requests whose lines are over a
// rate limit). Scopes nest.
class QuietScope {
 public:
  QuietScope();
  ~QuietScope();
  QuietScope(const QuietScope&) = delete;
  QuietScope& operator=(const QuietScope&) = delete;
};

// Waits until every line handed over so far is written, for at most `timeout`.
void flush(std::chrono::milliseconds timeout = std::chrono::seconds(2));

// Tests: every line (without prefix and line feed) goes to `sink` instead of standard error while
// it is set; pass nullptr to restore.
void setSinkForTesting(std::function<void(std::string_view)> sink);

}  // namespace luma::log
