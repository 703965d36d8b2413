// The process groups of the host programs running right now, so that a stop of the service can
// end them instead of leaving them behind as orphans.
//
// run() (base/process) records each program's group from its start until just before it reaps
// the program, so a recorded group id never names a reused process. Programs started while a
// HostChangeScope is alive on the starting thread change the host (a package install, a deploy)
// and get time to finish; all others only read and are ended at once. Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace luma::process {

// Marks the work of the calling thread as changing the host while alive; `what` names it in the
// stop's log lines ("install_package curl", "deploy job deploy-1700000000-1").
class HostChangeScope {
 public:
  explicit HostChangeScope(std::string what);
  ~HostChangeScope();
  HostChangeScope(const HostChangeScope&) = delete;
  HostChangeScope& operator=(const HostChangeScope&) = delete;

 private:
  std::string what_;
  const std::string* outer_;
  size_t id_;
};

// For run(): a program started as the leader of group `pgid`, and the same program about to be
// reaped. A read-only program started after stopPrograms() began is sent SIGTERM at once. The
// calling thread's CallControl, if any, tracks the group too (so that a cancellation ends it).
void trackGroup(pid_t pgid);
void untrackGroup(pid_t pgid);

struct StopGrace {
  std::chrono::milliseconds readOnly{2000};     // SIGTERM, then SIGKILL after this
  std::chrono::milliseconds hostChange{60000};  // host-changing work may finish within this
};

// Ends the programs for a stop of the service: read-only ones get SIGTERM to their group, then
// SIGKILL after grace.readOnly; host-changing work is waited for up to grace.hostChange (logging
// what it waits for), then its programs get SIGKILL (logged). Returns once that is done; returns
// at once when nothing runs. Programs started afterwards are ended as they start.
void stopPrograms(StopGrace grace = {});

// Programs recorded right now (tests).
size_t runningGroupCount();
// Back to the state before any stop (tests).
void resetStopForTesting();

}  // namespace luma::process
