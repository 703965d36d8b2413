// The process-wide logger. Every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS <message>\n" in local time, written with a single write(2) so that lines
// from concurrent tasks never mix. There are no levels. Thread-safe.
//
// Text that comes from outside (URLs, client values, addresses) must pass through
// escapeControl() (base/format.h) before it is placed in a line.
#pragma once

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

// Tests: every line (without prefix and line feed) goes to `sink` instead of standard error while
// it is set; pass nullptr to restore.
void setSinkForTesting(std::function<void(std::string_view)> sink);

}  // namespace luma::log
