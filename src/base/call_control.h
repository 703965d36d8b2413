// What the client of one tool call can see of the work and stop: progress messages a person can
// read, and cancellation of the host programs the call runs.
//
// The worker that runs a call installs its CallControl for the calling thread with a
// CallControlScope; code deep inside the call reaches it through currentCallControl() (null when
// no call is being served, e.g. in the monitoring cycle), so no tool signature has to carry it.
//
// cancel() ends the call's read-only programs: SIGTERM to each process group now, SIGKILL to the
// groups still there after the grace, and any program the call starts afterwards is ended as it
// starts. Programs started under a process::HostChangeScope (an install, a deploy) are never
// ended by a cancellation: host-changing work is not cut short. Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace luma {

class CallControl {
 public:
  using ProgressSink = std::function<void(std::string_view message)>;

  CallControl();
  ~CallControl();
  CallControl(const CallControl&) = delete;
  CallControl& operator=(const CallControl&) = delete;

  // Asks the call to stop (idempotent): read-only program groups get SIGTERM now and SIGKILL
  // after `grace` if still running (a short-lived thread of its own waits for that).
  void cancel(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  bool cancelled() const;

  // Marks the call as changing the host from here on: a cancellation after this no longer cuts
  // it short. False, and nothing marked, when the call was cancelled already: the host change
  // must then not begin. Checked and marked at once, so a racing cancel() either comes first
  // (nothing changes) or finds the change begun.
  bool beginHostChange();
  bool hostChangeBegun() const;

  // Where progress messages go; set before the call runs (or null to drop them). The sink runs
  // on the thread that reports progress and must not block for long.
  void setProgressSink(ProgressSink sink);
  // Reports one progress message (dropped when no sink is set).
  void progress(std::string_view message) const;

  // For process::run: a program of this call started as the leader of group `pgid` (under a
  // HostChangeScope when `changesHost`), and the same program about to be reaped. A read-only
  // group tracked after cancel() gets SIGTERM at once (SIGKILL after the grace).
  void trackGroup(pid_t pgid, bool changesHost);
  void untrackGroup(pid_t pgid);

 private:
  struct State;
  // Shared with the thread that sends SIGKILL after the grace, which may outlive this object.
  std::shared_ptr<State> state_;
};

// The control of the call that the calling thread works on, or null.
CallControl* currentCallControl();

// Makes `control` the calling thread's current control while alive (the previous one after).
class CallControlScope {
 public:
  explicit CallControlScope(CallControl* control);
  ~CallControlScope();
  CallControlScope(const CallControlScope&) = delete;
  CallControlScope& operator=(const CallControlScope&) = delete;

 private:
  CallControl* outer_;
};

// Reports progress to the calling thread's call, if any.
void reportProgress(std::string_view message);
// The calling thread's call was cancelled (false when no call is served).
bool currentCallCancelled();
// beginHostChange() on the calling thread's call (true when no call is served).
bool beginCurrentHostChange();

}  // namespace luma
