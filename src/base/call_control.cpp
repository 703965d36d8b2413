/*
 * Carries cancellation and progress between the thread that runs a call and the threads that watch
 * it. The call's state sits behind one mutex in State, which the delayed SIGKILL threads co-own.
 * trackGroup() and untrackGroup() bracket a program's life, so that cancel() knows which groups to
 * signal. A thread-local pointer, set by CallControlScope, lets the free functions at the end find
 * the call.
 */
#include "base/call_control.h"

#include <signal.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace luma {

struct CallControl::State {
  struct Group {
    pid_t pgid;
    bool changesHost;
  };
  std::mutex mu;
  bool cancelled = false;
  bool hostChangeBegun = false;
  std::chrono::milliseconds grace{2000};
  std::vector<Group> groups;
  ProgressSink sink;
};

namespace {

thread_local CallControl* current = nullptr;

// The group, and its leader in case it moved itself to a group of its own.
void signalGroup(pid_t pgid, int sig) {
  ::kill(-pgid, sig);
  ::kill(pgid, sig);
}

}  // namespace

CallControl::CallControl() : state_(std::make_shared<State>()) {}
CallControl::~CallControl() = default;

void CallControl::cancel(std::chrono::milliseconds grace) {
  std::vector<pid_t> ended;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    state_->grace = grace;
    for (const auto& g : state_->groups) {
      if (!g.changesHost) ended.push_back(g.pgid);
    }
  }
  for (pid_t pgid : ended) signalGroup(pgid, SIGTERM);
  // With no read-only group there is nothing to wait for; a group tracked later gets its own
  // thread from trackGroup().
  if (ended.empty()) return;
  // The groups that outlive the grace get SIGKILL; a group untracked meanwhile was reaped and
  // its id may be reused, so only the ones still tracked are signalled.
  std::thread([state = state_, grace] {
    std::this_thread::sleep_for(grace);
    // Held while signalling, so untrackGroup() cannot return, and its caller go on to reap the
    // program, between the lookup and the kill.
    std::lock_guard lock(state->mu);
    for (const auto& g : state->groups) {
      if (!g.changesHost) signalGroup(g.pgid, SIGKILL);
    }
  }).detach();
}

bool CallControl::cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

bool CallControl::beginHostChange() {
  std::lock_guard lock(state_->mu);
  if (state_->cancelled) return false;
  state_->hostChangeBegun = true;
  return true;
}

bool CallControl::hostChangeBegun() const {
  std::lock_guard lock(state_->mu);
  return state_->hostChangeBegun;
}

void CallControl::setProgressSink(ProgressSink sink) {
  std::lock_guard lock(state_->mu);
  state_->sink = std::move(sink);
}

void CallControl::progress(std::string_view message) const {
  ProgressSink sink;
  {
    std::lock_guard lock(state_->mu);
    // The sink is called on a copy outside the lock, so it may use this control itself, and a slow
    // one does not hold up cancel().
    sink = state_->sink;
  }
  if (sink) sink(message);
}

void CallControl::trackGroup(pid_t pgid, bool changesHost) {
  bool endNow = false;
  std::chrono::milliseconds grace{};
  {
    std::lock_guard lock(state_->mu);
    // Adding the group and reading the cancelled flag under one lock leaves no gap: either
    // cancel() finds the group in the list, or this call sees the cancellation and ends the group
    // itself.
    state_->groups.push_back({pgid, changesHost});
    endNow = state_->cancelled && !changesHost;
    grace = state_->grace;
  }
  if (!endNow) return;
  signalGroup(pgid, SIGTERM);
  std::thread([state = state_, pgid, grace] {
    std::this_thread::sleep_for(grace);
    std::lock_guard lock(state->mu);
    auto it = std::find_if(state->groups.begin(), state->groups.end(), [&](const auto& g) { return g.pgid == pgid; });
    if (it != state->groups.end()) signalGroup(pgid, SIGKILL);
  }).detach();
}

void CallControl::untrackGroup(pid_t pgid) {
  std::lock_guard lock(state_->mu);
  auto it = std::find_if(state_->groups.begin(), state_->groups.end(), [&](const auto& g) { return g.pgid == pgid; });
  if (it != state_->groups.end()) state_->groups.erase(it);
}

CallControl* currentCallControl() { return current; }

// Scopes nest per thread: each restores the control it found, so they must end in reverse order on
// the thread that made them.
CallControlScope::CallControlScope(CallControl* control) : outer_(current) { current = control; }
CallControlScope::~CallControlScope() { current = outer_; }

void reportProgress(std::string_view message) {
  if (current != nullptr) current->progress(message);
}

bool currentCallCancelled() { return current != nullptr && current->cancelled(); }

// Without a call there is nothing that could be cancelled, so the change may go ahead.
bool beginCurrentHostChange() { return current == nullptr || current->beginHostChange(); }

}  // namespace luma
