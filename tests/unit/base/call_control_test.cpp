// Cancelling one call's programs: read-only groups by SIGTERM then SIGKILL after the grace, later
// programs at their start, host-changing work never; progress reaches the call's sink.
#include "base/call_control.h"

#include <signal.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/process_groups.h"
#include "support/child.h"
#include "support/test_support.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

// Runs argv on a thread of its own as part of `call` (under a HostChangeScope when hostChange).
std::future<process::RunResult> runInCall(CallControl& call, std::vector<std::string> argv,
                                          const char* hostChange = nullptr) {
  return std::async(std::launch::async, [&call, argv = std::move(argv), hostChange] {
    CallControlScope scope(&call);
    std::optional<process::HostChangeScope> changing;
    if (hostChange) changing.emplace(hostChange);
    return process::run(argv, process::deadlineAfter(10s));
  });
}

TEST(CallControl, CancelEndsReadOnlyProgramsAndSparesHostChanges) {
  CallControl call, other;
  auto obeying = runInCall(call, {"sleep", "5"});
  auto ignoring = runInCall(call, {"sh", "-c", "trap '' TERM; sleep 5"});
  auto installing = runInCall(call, {"sh", "-c", "sleep 1; echo installed"}, "install_package test");
  auto bystander = runInCall(other, {"sh", "-c", "sleep 1; echo done"});
  ASSERT_TRUE(test::eventually([] { return process::runningGroupCount() == 4; }, 2s));
  std::this_thread::sleep_for(100ms);  // past the trap

  auto start = std::chrono::steady_clock::now();
  call.cancel(300ms);
  EXPECT_TRUE(call.cancelled());
  EXPECT_EQ(obeying.get().signal, SIGTERM);
  EXPECT_EQ(ignoring.get().signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(installing.get().output, "installed\n");
  EXPECT_EQ(bystander.get().output, "done\n");

  // Started after the cancellation: ended as it starts.
  EXPECT_EQ(runInCall(call, {"sleep", "5"}).get().signal, SIGTERM);
  EXPECT_EQ(process::runningGroupCount(), 0u);
}

TEST(CallControl, ProgressGoesToTheSinkOfTheThreadsCall) {
  CallControl call;
  std::vector<std::string> seen;
  call.setProgressSink([&](std::string_view m) { seen.emplace_back(m); });
  reportProgress("nobody's");  // no call on this thread: dropped
  {
    CallControlScope scope(&call);
    reportProgress("Unpacking curl");
    EXPECT_EQ(currentCallControl(), &call);
  }
  EXPECT_EQ(currentCallControl(), nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"Unpacking curl"}));
}

}  // namespace
}  // namespace luma
