/*
 * Keeps one mutex-guarded table of running process groups and live host-changing scopes, and ends
 * the groups in stages when a stop is asked for. A scope sets a thread-local pointer, which
 * trackGroup() reads on the same thread to class the new group. untrackGroup() and the scope's
 * destructor wake the stop, which waits on the shared condition variable.
 */
#include "base/process_groups.h"

#include <signal.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "base/call_control.h"
#include "base/format.h"
#include "base/log.h"

namespace luma::process {
namespace {

// A stop moves this only forward, and it stays set after stopPrograms() returns, so trackGroup()
// can still signal late arrivals.
enum class Phase { Running, EndingReadOnly, KillingAll };

struct Group {
  pid_t pgid;
  bool changesHost;
};

struct Registry {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Group> groups;
  std::map<size_t, std::string> hostChanges;  // live scopes by id
  size_t nextScope = 0;
  Phase phase = Phase::Running;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: runs may end after exit begins
  return *r;
}

// Points into the innermost live scope object of this thread, null outside any; scopes must
// therefore end on the thread that made them, in reverse order.
thread_local const std::string* currentHostChange = nullptr;

// The group, and its leader in case it moved itself to a group of its own.
void signalGroup(pid_t pgid, int sig) {
  ::kill(-pgid, sig);
  ::kill(pgid, sig);
}

bool anyReadOnly(const Registry& r) {
  for (const Group& g : r.groups) {
    if (!g.changesHost) return true;
  }
  return false;
}

// The caller holds r.mu. Ids grow with each scope, so the names come out in the order the scopes
// began.
std::string names(const Registry& r) {
  std::string out;
  for (const auto& [id, what] : r.hostChanges) {
    if (!out.empty()) out += ", ";
    out += what;
  }
  return out;
}

}  // namespace

HostChangeScope::HostChangeScope(std::string what) : what_(std::move(what)), outer_(currentHostChange) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  id_ = r.nextScope++;
  r.hostChanges.emplace(id_, what_);
  currentHostChange = &what_;
}

HostChangeScope::~HostChangeScope() {
  currentHostChange = outer_;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.hostChanges.erase(id_);
  r.changed.notify_all();
}

void trackGroup(pid_t pgid) {
  bool changesHost = currentHostChange != nullptr;
  if (CallControl* call = currentCallControl()) call->trackGroup(pgid, changesHost);
  Registry& r = registry();
  // Recording and the phase check share one lock hold: a group is either in the list when
  // stopPrograms() walks it, or it sees the phase already set.
  std::lock_guard lock(r.mu);
  r.groups.push_back(Group{pgid, changesHost});
  if (r.phase == Phase::KillingAll) {
    signalGroup(pgid, SIGKILL);
  } else if (r.phase == Phase::EndingReadOnly && !changesHost) {
    signalGroup(pgid, SIGTERM);
  }
}

void untrackGroup(pid_t pgid) {
  if (CallControl* call = currentCallControl()) call->untrackGroup(pgid);
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::erase_if(r.groups, [pgid](const Group& g) { return g.pgid == pgid; });
  r.changed.notify_all();
}

void stopPrograms(StopGrace grace) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  // A repeated stop must not turn KillingAll back into the milder phase.
  if (r.phase == Phase::Running) r.phase = Phase::EndingReadOnly;
  // Signalled under the lock: a recorded group is not reaped yet, so its id is still its own.
  for (const Group& g : r.groups) {
    if (!g.changesHost) signalGroup(g.pgid, SIGTERM);
  }
  auto readOnlyDeadline = std::chrono::steady_clock::now() + grace.readOnly;
  // Waiting releases the lock, which lets untrackGroup() remove ended groups. The deadline is
  // fixed, so wake-ups and late read-only groups do not extend it.
  if (!r.changed.wait_until(lock, readOnlyDeadline, [&] { return !anyReadOnly(r); })) {
    for (const Group& g : r.groups) {
      if (!g.changesHost) signalGroup(g.pgid, SIGKILL);
    }
  }
  if (!r.hostChanges.empty()) {
    log::print("Waiting up to {} for {} to finish", formatDuration(grace.hostChange), names(r));
    // Waits for scopes, not groups, because a scope may run several programs in turn. This grace
    // starts after the read-only wait: with the defaults a stop can last about 2 + 60 = 62
    // seconds.
    if (!r.changed.wait_for(lock, grace.hostChange, [&] { return r.hostChanges.empty(); })) {
      log::print("Killing {}: still running after {}", names(r), formatDuration(grace.hostChange));
      // Scopes may outlive this call and start more programs; the phase makes trackGroup() kill
      // those too.
      r.phase = Phase::KillingAll;
      for (const Group& g : r.groups) signalGroup(g.pgid, SIGKILL);
      return;
    }
  }
}

void resetStopForTesting() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.phase = Phase::Running;
}

size_t runningGroupCount() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.groups.size();
}

}  // namespace luma::process
