// Starts a program for end-to-end tests, with its standard error sent to a file, and waits for
// it with a bound. The child is killed (SIGKILL) if still running on destruction.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace luma::test {

class Child {
 public:
  // `env` entries ("NAME=value") are added to (or replace those of) the current environment.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& stderrPath,
        const std::string& stdinText = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The raw wait status once the child has ended within `timeout`, else nullopt.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Polls `pred` every 20 ms until it holds or `timeout` passes; returns its last value.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Sends SIGTERM to `child` and holds when it then exits with status 0 within `timeout`; else says
// how it ended.
::testing::AssertionResult stopsCleanly(Child& child, std::chrono::milliseconds timeout);

}  // namespace luma::test
