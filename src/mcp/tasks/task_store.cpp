/*
 * Keeps background tool calls from creation until they are dropped, and answers whoever waits for
 * them. A call enters through create(), may be marked by start() and setProgress(), and ends in
 * finish(), which stores the outcome, books it against its owner and calls the waiters. The table,
 * the creation order and the counters of finished tasks and waiters change together under one
 * mutex, which the methods ending in Locked expect to be held. Entries leave through eraseLocked
 * alone, whether expired, pushed out or discarded. A watch thread, running only while someone
 * waits, ends the waits that have lasted too long.
 */
#include "mcp/tasks/task_store.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

namespace luma {

std::string newTaskID() {
  // std::random_device reads the kernel's random source on Linux.
  thread_local std::random_device source;
  std::string id;
  // Each draw gives 32 bits, padded to eight digits (0x2a becomes 0000002a), so the id is 32
  // digits long whatever is drawn.
  for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", static_cast<uint32_t>(source()));
  return id;
}

std::shared_ptr<TaskReplyBytes> TaskReplyBytes::make(size_t perOwner) {
  // The constructor is private, out of reach of std::make_shared, hence the plain new.
  return std::shared_ptr<TaskReplyBytes>(new TaskReplyBytes(perOwner));
}

std::shared_ptr<const void> TaskReplyBytes::hold(const std::string& owner, size_t bytes) {
  {
    std::lock_guard lock(mu_);
    size_t& held = held_[owner];
    // With nothing held, any size passes: under a bound of 64 MiB a reply of 100 MiB goes out, and
    // the owner's next one of a byte or more is refused until it is released. A refusal needs held
    // > 0, so it leaves no empty entry behind.
    if (held > 0 && held + bytes > perOwner_) return nullptr;
    held += bytes;
  }
  // Points at the count (never null, so that a hold reads as one); gives the bytes back.
  return std::shared_ptr<const void>(
      this, [self = shared_from_this(), owner, bytes](const void*) { self->release(owner, bytes); });
}

size_t TaskReplyBytes::held(const std::string& owner) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(owner);
  return it == held_.end() ? 0 : it->second;
}

void TaskReplyBytes::release(const std::string& owner, size_t bytes) {
  std::lock_guard lock(mu_);
  auto it = held_.find(owner);
  // Holds of zero bytes can get here: a hold of 5 released before one of 0 has already brought the
  // count to zero and erased the entry.
  if (it == held_.end()) return;
  if ((it->second -= bytes) == 0) held_.erase(it);
}

TaskStore::TaskStore(Clock& clock, TaskLimits limits)
    : clock_(clock), limits_(limits), replyBytes_(TaskReplyBytes::make(limits.maxReplyBytesInFlight)) {}

TaskStore::~TaskStore() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so that the watch thread cannot check it, miss the notification and then
    // sleep for a whole interval.
    stopping_ = true;
  }
  wake_.notify_all();
  if (!watcher_.joinable()) return;
  // The last holder of the store may be a waiter the watch thread has just called.
  if (watcher_.get_id() == std::this_thread::get_id()) {
    watcher_.detach();
  } else {
    watcher_.join();
  }
}

TaskStore::Created TaskStore::create(std::string owner, std::string tool, bool changesHost,
                                     std::optional<std::chrono::milliseconds> requestedTTL, bool pending) {
  // With the default limits a wish of 1 s becomes 10 s, one of 48 h becomes 24 h, and none at all
  // 1 h. std::clamp needs minTTL to be no greater than maxTTL.
  std::chrono::milliseconds ttl = std::clamp(requestedTTL.value_or(limits_.defaultTTL), limits_.minTTL, limits_.maxTTL);
  Entry entry;
  entry.view.id = newTaskID();
  entry.view.tool = std::move(tool);
  entry.view.changesHost = changesHost;
  entry.view.createdAt = clock_.now();
  entry.view.lastUpdatedAt = entry.view.createdAt;
  entry.view.ttl = ttl;
  entry.owner = std::move(owner);
  entry.control = std::make_shared<CallControl>();
  entry.pending = pending;
  // Copied before the entry is moved into the table. Both sides share the control, which is how
  // cancel() reaches the run.
  Created created{entry.view, entry.control};

  std::lock_guard lock(mu_);
  pruneLocked();
  if (!pending) makeCountRoomLocked(entry);
  // The id is read here before the next line moves the entry away. Appending under the lock keeps
  // created_ in creation order, on which list() and the choice of the oldest task rely.
  created_.push_back(entry.view.id);
  tasks_.emplace(entry.view.id, std::move(entry));
  return created;
}

void TaskStore::show(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end() || !it->second.pending) return;
  // A pending task may have finished already. finish() then skipped the byte budget for it, and
  // makeRoomLocked catches up on that now.
  it->second.pending = false;
  makeRoomLocked(it->second);
}

void TaskStore::makeRoomLocked(const Entry& keep) {
  makeCountRoomLocked(keep);
  // An owner without finished tasks has no entry in held_, and makeBytesRoomLocked would throw at
  // held_.at(), so it is called for a finished task only.
  if (keep.view.finished()) makeBytesRoomLocked(keep);
}

void TaskStore::makeCountRoomLocked(const Entry& keep) {
  // Counted among the finished already once it has finished; else room for it once it does. A
  // task in flight is never dropped.
  const size_t counted = keep.view.finished() ? 1 : 0;
  // With maxFinished at 100 and 100 tasks finished, a new task in flight gives 100 + 1 - 0 = 101,
  // so one is dropped; if `keep` is itself among the 100, the sum is 100 and nothing goes. The
  // owner is looked up again after each drop because eraseLocked removes its entry in held_ when
  // the count reaches zero.
  const std::string owner = keep.owner;
  const std::string id = keep.view.id;
  for (auto it = held_.find(owner); it != held_.end() && it->second.finished + 1 - counted > limits_.maxFinished;
       it = held_.find(owner)) {
    if (!dropOldestFinishedLocked(owner, id)) break;
  }
  while (finished_ + 1 - counted > limits_.maxFinishedTotal) {
    // `largest` points at a key of held_ that the drop may erase, so the name is copied for the
    // call.
    const std::string* largest = largestOwnerLocked(false, owner, Held{counted, keep.bytes});
    if (!largest || !dropOldestFinishedLocked(std::string(*largest), id)) break;
  }
}

void TaskStore::makeBytesRoomLocked(const Entry& keep) {
  // Precondition: `keep` is finished and counted in held_. As it is never dropped itself, its
  // owner's entry survives the loop. An outcome that alone exceeds the budget stays: the drop
  // finds no other task and returns false, which ends the loop.
  const std::string owner = keep.owner;
  const std::string id = keep.view.id;
  // Over a budget of bytes: the owner's own first, then those of the owner that holds the most.
  while (held_.at(owner).bytes > limits_.maxFinishedBytes && dropOldestFinishedLocked(owner, id)) {
  }
  while (finishedBytes_ > limits_.maxFinishedBytesTotal) {
    const std::string* largest = largestOwnerLocked(true, owner, Held{1, keep.bytes});
    if (!largest || !dropOldestFinishedLocked(std::string(*largest), id)) break;
  }
}

void TaskStore::discard(std::string_view id) {
  // Declared before the lock guard, so it is destroyed after the guard has let go of the mutex.
  std::vector<Entry::Waiting> dropped;  // let go of outside the lock
  std::lock_guard lock(mu_);
  auto at = std::find(created_.begin(), created_.end(), id);
  if (at == created_.end()) return;
  Entry& entry = tasks_.at(*at);
  dropped.swap(entry.waiters);
  // eraseLocked settles only the counters of finished tasks, so the waiting places have to be
  // given back before the entry goes.
  unwaitLocked(entry.owner, dropped.begin(), dropped.end());
  eraseLocked(at);
}

// Takes back exactly what finish() added, hence nothing for a task in flight. Erasing from the
// deque invalidates other iterators into it, so a loop must go on from the returned one.
std::deque<std::string>::iterator TaskStore::eraseLocked(std::deque<std::string>::iterator at) {
  auto entry = tasks_.find(*at);
  if (entry->second.view.finished()) {
    auto owner = held_.find(entry->second.owner);
    --finished_;
    finishedBytes_ -= entry->second.bytes;
    owner->second.bytes -= entry->second.bytes;
    if (--owner->second.finished == 0) held_.erase(owner);
  }
  tasks_.erase(entry);
  return created_.erase(at);
}

bool TaskStore::dropOldestFinishedLocked(std::string_view owner, std::string_view keep) {
  // Oldest means created first, not finished first: a long run that began before the others goes
  // before them, even if it ended after them.
  for (auto at = created_.begin(); at != created_.end(); ++at) {
    const Entry& entry = tasks_.at(*at);
    if (entry.owner == owner && entry.view.finished() && entry.view.id != keep) {
      eraseLocked(at);
      return true;
    }
  }
  return false;
}

const std::string* TaskStore::largestOwnerLocked(bool byBytes, std::string_view keepOwner, const Held& keep) const {
  const std::string* largest = nullptr;
  size_t most = 0;
  for (const auto& [owner, held] : held_) {
    Held droppable = held;
    // `keep` cannot be dropped, so it does not count: an owner with three finished tasks, one of
    // them `keep`, weighs as two, and one with only `keep` is passed over. On a tie the first name
    // in the map's order wins.
    if (owner == keepOwner) droppable = {held.finished - keep.finished, held.bytes - keep.bytes};
    if (droppable.finished == 0) continue;
    const size_t amount = byBytes ? droppable.bytes : droppable.finished;
    if (!largest || amount > most) {
      largest = &owner;
      most = amount;
    }
  }
  return largest;
}

namespace {

size_t writtenSize(const MethodOutcome& outcome) {
  if (const auto* error = std::get_if<JSONRPCError>(&outcome)) return error->Message.size() + 64;
  // Counted, not written: a result may be megabytes.
  return json::measure(std::get<json::value>(outcome), json::Form::compact);
}

}  // namespace

bool TaskStore::start(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  // Decided under the same mutex as cancel(): a cancellation recorded first stops the tool from
  // starting, and a later one reaches the run through its control.
  if (it == tasks_.end() || it->second.view.cancelRequested || it->second.view.finished()) return false;
  it->second.view.started = true;
  return true;
}

void TaskStore::setProgress(std::string_view id, std::string_view message) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  // A message that arrives after the end is ignored, so it cannot refill the progress that
  // finish() cleared.
  if (it != tasks_.end() && !it->second.view.finished()) it->second.view.progress = std::string(message);
}

void TaskStore::finish(std::string_view id, MethodOutcome outcome) {
  std::vector<Entry::Waiting> waiters;
  TaskView view;
  const size_t bytes = writtenSize(outcome);  // outside the lock: a result may be megabytes
  {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(id);
    // The first outcome stands; a second finish() changes nothing and calls nobody.
    if (it == tasks_.end() || it->second.view.finished()) return;
    Entry& entry = it->second;
    entry.view.outcome = std::make_shared<const MethodOutcome>(std::move(outcome));
    entry.view.outcomeBytes = bytes;
    entry.view.progress.clear();
    // A cancelled task keeps the time of its cancellation: its state changed then.
    if (!entry.view.cancelRequested) entry.view.lastUpdatedAt = clock_.now();
    const auto now = clock_.steadyNow();
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - entry.view.createdAt);
    // Kept for its time-to-live, and at least a while after it finished: the reported
    // time-to-live grows to say so.
    if (entry.view.ttl < age + limits_.keepAfterFinish) entry.view.ttl = age + limits_.keepAfterFinish;
    // Expiry runs on the steady clock, which wall clock changes do not move. For a time-to-live of
    // 10 s and a finish after 30 s, with 60 s to keep, the time-to-live grows to 90 s and the task
    // expires 60 s from now.
    entry.expires = now + (entry.view.ttl - age);
    waiters.swap(entry.waiters);
    unwaitLocked(entry.owner, waiters.begin(), waiters.end());
    view = entry.current();
    entry.bytes = bytes;
    // Booked before room is made: makeBytesRoomLocked looks the owner up with at() and subtracts
    // this task from its totals.
    Held& owner = held_[entry.owner];
    ++owner.finished;
    owner.bytes += bytes;
    ++finished_;
    finishedBytes_ += bytes;
    // Over a budget: the oldest finished tasks go, never this newest one (a pending task makes
    // its room once it is shown).
    if (!entry.pending) makeBytesRoomLocked(entry);
  }
  // no
  for (const Entry::Waiting& waiting : waiters) waiting.waiter(view);
}

void TaskStore::unwaitLocked(const std::string& owner, std::vector<Entry::Waiting>::const_iterator first,
                             std::vector<Entry::Waiting>::const_iterator last) {
  waitingTotal_ -= static_cast<size_t>(last - first);
  const auto bounded = static_cast<size_t>(std::count_if(first, last, [](const auto& w) { return w.bounded; }));
  // Returns before the look-up, since an owner with only unbounded waiters has no entry in
  // waiting_. Of three waiters with one unbounded, the total falls by three and the owner's count
  // by two.
  if (bounded == 0) return;
  auto it = waiting_.find(owner);
  if ((it->second -= bounded) == 0) waiting_.erase(it);
}

void TaskStore::pruneLocked() {
  const auto now = clock_.steadyNow();
  // Walks the whole deque, because times-to-live differ and a younger task may expire before an
  // older one.
  for (auto it = created_.begin(); it != created_.end();) {
    const Entry& entry = tasks_.at(*it);
    if (entry.view.finished() && entry.expires <= now) {
      it = eraseLocked(it);
    } else {
      ++it;
    }
  }
}

TaskStore::Entry* TaskStore::findLocked(std::string_view owner, std::string_view id) {
  pruneLocked();
  auto it = tasks_.find(id);
  if (it == tasks_.end() || it->second.owner != owner) return nullptr;
  return &it->second;
}

std::optional<TaskView> TaskStore::get(std::string_view owner, std::string_view id) {
  std::lock_guard lock(mu_);
  Entry* entry = findLocked(owner, id);
  if (!entry) return std::nullopt;
  return entry->current();
}

std::vector<TaskView> TaskStore::list(std::string_view owner) {
  std::lock_guard lock(mu_);
  pruneLocked();
  std::vector<TaskView> out;
  for (const std::string& id : created_) {
    const Entry& entry = tasks_.at(id);
    if (entry.owner == owner) out.push_back(entry.current());
  }
  return out;
}

TaskStore::Cancelled TaskStore::cancel(std::string_view owner, std::string_view id, std::chrono::milliseconds grace) {
  std::shared_ptr<CallControl> control;
  Cancelled result;
  {
    std::lock_guard lock(mu_);
    Entry* entry = findLocked(owner, id);
    if (!entry) return result;
    if (entry->view.finished() || entry->view.cancelRequested) {
      result.outcome = CancelOutcome::AlreadyEnded;
      result.view = entry->current();
      return result;
    }
    entry->view.cancelRequested = true;
    entry->view.lastUpdatedAt = clock_.now();
    // The shared pointer keeps the control alive after the lock is released, even if the task is
    // dropped meanwhile. The task itself stays in flight until finish() is called.
    control = entry->control;
    result.outcome = CancelOutcome::Requested;
    result.view = entry->current();
  }
  control->cancel(grace);
  return result;
}

TaskStore::Waited TaskStore::whenFinished(std::string_view owner, std::string_view id, Waiter waiter,
                                          std::shared_ptr<const std::atomic<bool>> clientGone) {
  std::lock_guard lock(mu_);
  Entry* entry = findLocked(owner, id);
  if (!entry) return {};
  if (entry->view.finished()) return {WaitOutcome::Ready, entry->current()};
  auto waitingForOwner = waiting_.find(owner);
  if (entry->waiters.size() >= limits_.maxWaitersPerTask ||
      (waitingForOwner != waiting_.end() && waitingForOwner->second >= limits_.maxWaitersPerOwner))
    return {WaitOutcome::TooManyWaiting, entry->current()};
  // Added under the lock that also covered the check for a finished task, so finish() cannot slip
  // in between and leave this waiter uncalled.
  entry->waiters.push_back({std::move(waiter), std::move(clientGone), clock_.steadyNow() + limits_.waiterDeadline});
  ++waiting_[entry->owner];
  ++waitingTotal_;
  watchLocked();
  return {WaitOutcome::Waiting, entry->current()};
}

bool TaskStore::whenFinishedWithin(std::string_view id, std::chrono::milliseconds within, Waiter waiter) {
  std::optional<TaskView> finished;
  {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return false;
    Entry& entry = it->second;
    if (entry.view.finished()) {
      finished = entry.current();
    } else {
      // The closing false keeps this wait out of waiting_, while waitingTotal_ still counts it and
      // so keeps the watch thread running. The deadline is noticed at a sweep: with 1000 ms
      // allowed and a sweep every 200 ms, the answer comes up to about 200 ms late.
      entry.waiters.push_back({std::move(waiter), nullptr, clock_.steadyNow() + within, false});
      ++waitingTotal_;
      watchLocked();
    }
  }
  if (finished) waiter(*finished);
  return true;
}

void TaskStore::watchLocked() {
  // A waiter called on the watch thread may start another wait. watching_ is still true then, so
  // the thread never comes to join itself.
  if (watching_ || stopping_) return;
  // A watch thread that ended for want of waiters has released the lock for good: joined at once.
  if (watcher_.joinable()) watcher_.join();
  watching_ = true;
  watcher_ = std::thread([this] { watchLoop(); });
}

void TaskStore::sweepWaiters() {
  std::vector<std::pair<Waiter, TaskView>> ended;
  {
    std::lock_guard lock(mu_);
    if (waitingTotal_ == 0) return;
    const auto now = clock_.steadyNow();
    for (auto& [id, entry] : tasks_) {
      auto over = std::stable_partition(entry.waiters.begin(), entry.waiters.end(), [&](const Entry::Waiting& w) {
        // A wait goes on while its client is there and its deadline lies ahead; one that falls
        // exactly on now is over. Ended waiters leave the entry under the lock, so finish() cannot
        // call them a second time.
        return !(w.clientGone && w.clientGone->load()) && w.deadline > now;
      });
      if (over == entry.waiters.end()) continue;
      unwaitLocked(entry.owner, over, entry.waiters.end());
      for (auto it = over; it != entry.waiters.end(); ++it) ended.emplace_back(std::move(it->waiter), entry.current());
      entry.waiters.erase(over, entry.waiters.end());
    }
  }
  for (const auto& [waiter, view] : ended) waiter(view);
}

size_t TaskStore::waiting(std::string_view owner) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(owner);
  return it == waiting_.end() ? 0 : it->second;
}

void TaskStore::watchLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_ && waitingTotal_ > 0) {
    wake_.wait_for(lock, limits_.waiterWatchEvery, [&] { return stopping_; });
    if (stopping_) break;
    // sweepWaiters() takes the mutex itself, and the waiters it calls may use the store.
    lock.unlock();
    sweepWaiters();
    lock.lock();
  }
  // Cleared under the same lock as the check that found no waiters, so a wait added afterwards
  // sees false and starts a new thread.
  watching_ = false;
}

size_t TaskStore::size() {
  std::lock_guard lock(mu_);
  // Nothing is pruned here, so expired tasks count until a call that prunes has dropped them.
  return tasks_.size();
}

size_t TaskStore::inFlight() {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const auto& t) { return !t.second.view.finished(); }));
}

}  // namespace luma
