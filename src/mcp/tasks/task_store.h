// The tasks of the MCP server: tool calls that run in the background while their client polls
// for their state and fetches their outcome later.
//
// A task belongs to the caller that created it (its owner: the key's name, or "" on a server
// without keys, where every caller is the same owner). Every look-up names the owner, and a task
// of another owner reads exactly as an unknown id: an id is no authority. Ids are 128 random
// bits, so they cannot be guessed either.
//
// Bounded per owner, so that one key's tasks never push out another's: a task in flight is never
// dropped; of an owner's finished ones the newest `maxFinished` are kept, no more than
// `maxFinishedBytes` of outcomes (its newest always); past the caps of all owners together
// (`maxFinishedTotal`, `maxFinishedBytesTotal`) the oldest finished task of the owner that holds
// the most goes first. Each is kept only until its time-to-live has passed (counted from
// its creation, and never less than `keepAfterFinish` after it finished, so that a task that
// outlived its time-to-live can still be read once it is done). A dropped task reads as unknown.
// Expired tasks are dropped by every call that looks tasks up or creates one.
//
// A request waiting for a task to end holds its connection, so waiters are bounded three ways:
// per task (`maxWaitersPerTask`), per owner across its tasks (`maxWaitersPerOwner`), and in time
// (`waiterDeadline`). A watch thread, running while anyone waits, ends the wait of a waiter whose
// client has closed its connection, or whose deadline has passed: it is called with the task as
// it stands, still in flight. The request that created a task may wait a short while of its own
// for it (`answerGrace`), outside those bounds: it is the call itself, under the call's bounds.
//
// One mutex guards the table; no lock is held while a waiter or a cancellation runs. The
// outcome is shared, never copied. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/call_control.h"
#include "base/time.h"
#include "mcp/protocol/jsonrpc.h"

namespace luma {

// How long a call that the tasks extension would run as a task may take and still be answered
// with its result, as a plain call would be; a call still running then is answered with its
// task. One second: the task tools' usual runs end well within it (top_directories takes 0.6 s),
// and it is half the first poll interval (2 s), so a call answered directly has its outcome
// sooner than a task's first poll would bring it, while a task's client waits at most this much
// longer for its task.
inline constexpr std::chrono::milliseconds kTaskAnswerGrace{1000};

struct TaskLimits {
  // Finished tasks kept per owner.
  size_t maxFinished = 100;
  // Bytes of written outcomes one owner's finished tasks may hold together (a log tool's result
  // can be megabytes): past it the owner's oldest finished tasks go first, its newest is always
  // kept.
  size_t maxFinishedBytes = size_t{64} << 20;
  // The same for all owners together: past either, the owner holding the most gives first.
  size_t maxFinishedTotal = 1000;
  size_t maxFinishedBytesTotal = size_t{256} << 20;
  std::chrono::milliseconds defaultTTL = std::chrono::hours(1);
  std::chrono::milliseconds maxTTL = std::chrono::hours(24);
  std::chrono::milliseconds minTTL = std::chrono::seconds(10);
  std::chrono::milliseconds keepAfterFinish = std::chrono::minutes(1);
  // Requests held at once waiting for one task to finish (each holds a connection).
  size_t maxWaitersPerTask = 8;
  // Requests held at once waiting for any task of one owner: well under the server's
  // connections, so that one key cannot take them all.
  size_t maxWaitersPerOwner = 16;
  // How long a request waits for its task before it is answered with the task as it stands.
  std::chrono::milliseconds waiterDeadline = std::chrono::seconds(60);
  // How often the watch looks for waiters whose client has gone or whose deadline has passed.
  std::chrono::milliseconds waiterWatchEvery = std::chrono::milliseconds(200);
  // How long the request that created a task in the tasks extension waits for it to end (0:
  // answered with the task at once).
  std::chrono::milliseconds answerGrace = kTaskAnswerGrace;
  // Bytes of stored outcomes one owner's replies may be sending at once (each reply holds its
  // outcome until it is sent).
  size_t maxReplyBytesInFlight = size_t{64} << 20;
};

// The bytes of task replies being sent, per owner: a reply that writes a stored outcome holds
// its size until the reply is sent or dropped. Thread-safe.
class TaskReplyBytes : public std::enable_shared_from_this<TaskReplyBytes> {
 public:
  // Use make(): holds keep the count alive.
  static std::shared_ptr<TaskReplyBytes> make(size_t perOwner);
  TaskReplyBytes(const TaskReplyBytes&) = delete;
  TaskReplyBytes& operator=(const TaskReplyBytes&) = delete;

  // A hold on `bytes` for `owner`, given back when destroyed; null when the owner's replies in
  // flight already hold bytes and these would take them past the bound (one reply always goes).
  std::shared_ptr<const void> hold(const std::string& owner, size_t bytes);
  // Bytes `owner`'s replies hold now (tests).
  size_t held(const std::string& owner) const;

 private:
  explicit TaskReplyBytes(size_t perOwner) : perOwner_(perOwner) {}
  void release(const std::string& owner, size_t bytes);

  const size_t perOwner_;
  mutable std::mutex mu_;
  std::map<std::string, size_t, std::less<>> held_;
};

// A task as it stands, copied out of the store.
struct TaskView {
  std::string id;
  std::string tool;
  bool changesHost = false;  // its tool changes the host
  std::chrono::system_clock::time_point createdAt;
  std::chrono::system_clock::time_point lastUpdatedAt;  // the last change of its state
  std::chrono::milliseconds ttl{0};
  bool cancelRequested = false;
  bool started = false;  // its tool has begun to run
  // Its tool has begun to change the host (CallControl::beginHostChange): from then on a
  // cancellation no longer cuts it short. Before that a host-changing tool is stopped as a
  // read-only one is, and changes nothing.
  bool hostChangeBegun = false;
  // The tool's last progress message while it runs (empty: none yet).
  std::string progress;
  // Set once the call has ended: its result or JSON-RPC error, as a plain call would have
  // answered.
  std::shared_ptr<const MethodOutcome> outcome;
  size_t outcomeBytes = 0;  // the outcome, written

  bool finished() const { return outcome != nullptr; }
};

class TaskStore {
 public:
  // `clock` gives creation times and expiry; it must outlive the store.
  explicit TaskStore(Clock& clock = systemClock(), TaskLimits limits = {});
  ~TaskStore();
  TaskStore(const TaskStore&) = delete;
  TaskStore& operator=(const TaskStore&) = delete;

  struct Created {
    TaskView view;
    // The control the task's run installs: tasks/cancel cancels it.
    std::shared_ptr<CallControl> control;
  };
  // A new task in flight for `owner`, running `tool`. `requestedTTL` (the client's wish, if any)
  // is kept within the limits. A `pending` task is not yet shown to its client, which may still
  // be answered with the call's result: it takes no room from the owner's other tasks (nothing
  // is dropped for it) until show().
  Created create(std::string owner, std::string tool, bool changesHost,
                 std::optional<std::chrono::milliseconds> requestedTTL, bool pending = false);
  // The pending task `id` is shown to its client: it takes its room among its owner's tasks now.
  void show(std::string_view id);
  // Drops a task never shown to a client: its run was refused before it began, or its call was
  // answered with its result. Its waits are dropped uncalled.
  void discard(std::string_view id);
  // Marks the task's tool as running; false (and nothing changes) when the task was cancelled
  // before it could begin, or is unknown: its tool must then not run.
  bool start(std::string_view id);
  // The tool's latest progress message, shown while the task runs.
  void setProgress(std::string_view id, std::string_view message);
  // Ends the task with `outcome`, and hands the ended task to everyone waiting for it.
  void finish(std::string_view id, MethodOutcome outcome);

  // The task `id` of `owner`; nothing for an unknown, expired or someone else's task.
  std::optional<TaskView> get(std::string_view owner, std::string_view id);
  // The tasks of `owner`, oldest first.
  std::vector<TaskView> list(std::string_view owner);

  enum class CancelOutcome { NotFound, AlreadyEnded, Requested };
  struct Cancelled {
    CancelOutcome outcome = CancelOutcome::NotFound;
    TaskView view;  // the task after the request (when found)
  };
  // Records the cancellation of a task in flight and cancels its run (which never cuts a
  // host-changing program short). A task that has finished, or was cancelled already, is left
  // as it is (AlreadyEnded).
  Cancelled cancel(std::string_view owner, std::string_view id, std::chrono::milliseconds grace);

  // Called with the finished task; or, when its client has gone or its deadline has passed,
  // with the task still in flight (not finished()).
  using Waiter = std::function<void(const TaskView&)>;
  enum class WaitOutcome { NotFound, Ready, Waiting, TooManyWaiting };
  struct Waited {
    WaitOutcome outcome = WaitOutcome::NotFound;
    TaskView view;  // Ready: the finished task
  };
  // A finished task is returned at once (Ready, `waiter` unused); for one in flight `waiter` is
  // kept and called, on the thread that finishes the task, once it has (or on the watch thread,
  // once `clientGone` is set or the deadline has passed). TooManyWaiting: the task's or the
  // owner's waiters are at their bound.
  Waited whenFinished(std::string_view owner, std::string_view id, Waiter waiter,
                      std::shared_ptr<const std::atomic<bool>> clientGone = nullptr);
  // The wait of the request that created task `id`, outside the bounds of whenFinished: `waiter`
  // is called once, with the finished task (on the thread that finishes it, or at once), or once
  // `within` has passed with the task still in flight (on the watch thread). A task discarded
  // before either drops its waiter uncalled. False (and `waiter` unused) for an unknown task.
  bool whenFinishedWithin(std::string_view id, std::chrono::milliseconds within, Waiter waiter);
  // Ends the waits whose client has gone or whose deadline has passed (the watch thread runs it;
  // tests call it with their clock).
  void sweepWaiters();
  // Requests waiting now for a task of `owner` (tests).
  size_t waiting(std::string_view owner);

  // Tasks held now, and those of them in flight (tests, metrics).
  size_t size();
  size_t inFlight();

  const TaskLimits& limits() const { return limits_; }
  // The count of this store's outcomes being sent (shared with the replies that hold them).
  const std::shared_ptr<TaskReplyBytes>& replyBytes() const { return replyBytes_; }

 private:
  struct Entry {
    TaskView view;
    std::string owner;
    std::shared_ptr<CallControl> control;
    std::chrono::steady_clock::time_point expires;  // meaningful once finished
    size_t bytes = 0;                               // its outcome, written
    bool pending = false;                           // not yet shown: drops nothing for its room
    struct Waiting {
      Waiter waiter;
      std::shared_ptr<const std::atomic<bool>> clientGone;
      std::chrono::steady_clock::time_point deadline;
      bool bounded = true;  // counted in waiting_ (false: the creating request's own wait)
    };
    std::vector<Waiting> waiters;

    // The view with what only the run's control knows.
    TaskView current() const {
      TaskView out = view;
      out.hostChangeBegun = control->hostChangeBegun();
      return out;
    }
  };
  // What one owner's finished tasks hold.
  struct Held {
    size_t finished = 0;
    size_t bytes = 0;
  };
  void pruneLocked();
  // Drops the oldest finished tasks (the owner's own first, then those of the owner that holds
  // the most; never `keep`) until the task `keep` fits within the caps on finished tasks: their
  // count (counting `keep` as finished), their bytes (once `keep` has finished), or both.
  void makeCountRoomLocked(const Entry& keep);
  void makeBytesRoomLocked(const Entry& keep);
  void makeRoomLocked(const Entry& keep);
  // Drops the task created_[at]; returns the position after it.
  std::deque<std::string>::iterator eraseLocked(std::deque<std::string>::iterator at);
  // Drops the oldest finished task of `owner` other than `keep`; false when there is none.
  bool dropOldestFinishedLocked(std::string_view owner, std::string_view keep);
  // The owner whose finished tasks (all but `keep`, of `keepOwner`) hold the most tasks
  // (`byBytes` false) or bytes; nullptr when nothing can go.
  const std::string* largestOwnerLocked(bool byBytes, std::string_view keepOwner, const Held& keep) const;
  Entry* findLocked(std::string_view owner, std::string_view id);
  // Gives back the waiting places of `owner`'s waiters [first, last).
  void unwaitLocked(const std::string& owner, std::vector<Entry::Waiting>::const_iterator first,
                    std::vector<Entry::Waiting>::const_iterator last);
  // Starts the watch thread unless it runs.
  void watchLocked();
  void watchLoop();

  Clock& clock_;
  const TaskLimits limits_;
  const std::shared_ptr<TaskReplyBytes> replyBytes_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> tasks_;
  std::deque<std::string> created_;                // ids, oldest first
  std::map<std::string, Held, std::less<>> held_;  // per owner with finished tasks
  size_t finished_ = 0;                            // all owners together
  size_t finishedBytes_ = 0;
  std::map<std::string, size_t, std::less<>> waiting_;  // per owner with bounded waiters
  size_t waitingTotal_ = 0;                             // all waiters, bounded or not
  std::condition_variable wake_;
  bool stopping_ = false;
  bool watching_ = false;  // the watch thread runs (it may still be ending when false)
  std::thread watcher_;
};

// A task id: 32 lower-case hex digits from the system's random source.
std::string newTaskID();

}  // namespace luma
