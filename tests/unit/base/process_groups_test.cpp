// The stop of running programs: read-only ones by SIGTERM then SIGKILL, host-changing work after
// its grace, and programs that start once the stop has begun.
#include "base/process_groups.h"

#include <signal.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "support/child.h"
#include "support/test_support.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

process::RunResult runAsync(std::vector<std::string> argv, const char* hostChange,
                            std::promise<process::RunResult>& out) {
  std::optional<process::HostChangeScope> scope;
  if (hostChange) scope.emplace(hostChange);
  process::RunResult r = process::run(argv, process::deadlineAfter(10s));
  out.set_value(r);
  return r;
}

TEST(ProcessGroups, StopEndsProgramsWithinTheirGrace) {
  test::LogCapture log;
  std::promise<process::RunResult> obeying, ignoring, installing;
  std::thread a([&] { runAsync({"sleep", "5"}, nullptr, obeying); });
  std::thread b([&] { runAsync({"sh", "-c", "trap '' TERM; sleep 5"}, nullptr, ignoring); });
  std::thread c([&] { runAsync({"sh", "-c", "trap '' TERM; sleep 5"}, "install_package test", installing); });
  ASSERT_TRUE(test::eventually([] { return process::runningGroupCount() == 3; }, 2s));
  std::this_thread::sleep_for(100ms);  // past the traps

  auto start = std::chrono::steady_clock::now();
  process::stopPrograms({.readOnly = 200ms, .hostChange = 400ms});
  auto took = std::chrono::steady_clock::now() - start;
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(obeying.get_future().get().signal, SIGTERM);
  EXPECT_EQ(ignoring.get_future().get().signal, SIGKILL);    // after 200 ms
  EXPECT_EQ(installing.get_future().get().signal, SIGKILL);  // after 200 + 400 ms
  EXPECT_GE(took, 550ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(log.contains("Waiting up to 400ms for install_package test to finish"));
  EXPECT_TRUE(log.contains("Killing install_package test: still running after 400ms"));

  // Started after the stop: ended at once.
  process::RunResult late = process::run({"sleep", "5"}, process::deadlineAfter(10s));
  EXPECT_EQ(late.signal, SIGKILL);
  EXPECT_EQ(process::runningGroupCount(), 0u);
  process::resetStopForTesting();
}

// Host-changing work that ends within its grace is waited for, and nothing is killed.
TEST(ProcessGroups, HostChangeThatFinishesInTimeIsLeftAlone) {
  test::LogCapture log;
  std::promise<process::RunResult> installing;
  std::thread c([&] { runAsync({"sh", "-c", "sleep 0.3"}, "deploy job d-1", installing); });
  ASSERT_TRUE(test::eventually([] { return process::runningGroupCount() == 1; }, 2s));
  process::stopPrograms({.readOnly = 200ms, .hostChange = 5s});
  c.join();
  process::RunResult r = installing.get_future().get();
  EXPECT_TRUE(r.ok()) << (r.error ? r.error->message() : "");
  EXPECT_TRUE(log.contains("Waiting up to 5s for deploy job d-1 to finish"));
  for (const auto& line : log.lines()) EXPECT_FALSE(line.starts_with("Killing")) << line;
  process::resetStopForTesting();
}

}  // namespace
}  // namespace luma
