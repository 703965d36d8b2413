/*
 * Keeps a locked list of running calls and cancels those whose client asks for it or has gone.
 * begin() adds an entry and returns a handle whose destructor takes it out again. cancel() and the
 * watch thread copy shared entries under the mutex and act on them after releasing it, so an entry
 * can outlive its place in the list. The thread ends itself when the list stays empty, and the
 * next begin() starts another.
 */
#include "mcp/calls/running_calls.h"

#include <algorithm>

namespace luma {

struct RunningCalls::Entry {
  std::string scope;
  std::string session;  // "" for none
  std::string id;       // the request id as written
  std::shared_ptr<const std::atomic<bool>> clientGone;
  std::shared_ptr<CallStream> stream;
  CallControl control;
};

namespace {

// The address of "host:port" or "[v6addr]:port" without the port.
std::string_view peerAddress(std::string_view peer) {
  if (peer.starts_with('[')) {
    size_t close = peer.find(']');
    // Starting at 1 for close - 1 characters drops both brackets: "[::1]:80" has close at 4 and
    // gives "::1".
    return close == std::string_view::npos ? peer : peer.substr(1, close - 1);
  }
  size_t colon = peer.rfind(':');
  return colon == std::string_view::npos ? peer : peer.substr(0, colon);
}

// Ids are compared as JSON text, so the number 1 and the string "1" stay different calls. An id
// that cannot be written becomes the empty string.
std::string writtenID(const json::value& id) {
  Result<std::string> text = json::write(id);
  return text ? std::move(*text) : std::string();
}

}  // namespace

std::string callScope(bool keyed, std::string_view keyName, std::string_view peer) {
  if (keyed) return "key " + std::string(keyName);
  return "peer " + std::string(peerAddress(peer));
}

std::shared_ptr<RunningCalls> RunningCalls::make(Settings settings) {
  return std::shared_ptr<RunningCalls>(new RunningCalls(settings));
}

RunningCalls::RunningCalls(Settings settings) : settings_(settings) {}

RunningCalls::~RunningCalls() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined with the mutex released, since the loop has to take it again to see stopping_ and
  // leave.
  if (watcher_.joinable()) watcher_.join();
}

RunningCalls::Call::Call(std::shared_ptr<RunningCalls> owner, std::shared_ptr<Entry> entry)
    : owner_(std::move(owner)), entry_(std::move(entry)) {}

RunningCalls::Call::~Call() { owner_->end(entry_.get()); }

CallControl& RunningCalls::Call::control() { return entry_->control; }

std::function<void()> RunningCalls::Call::canceller() const {
  // The entry holds the stream, and ToolCallRun gives this function to that stream, so a strong
  // pointer would keep both alive. The grace is copied so that running it needs no owner.
  return [weak = std::weak_ptr<Entry>(entry_), grace = owner_->settings_.grace] {
    if (auto entry = weak.lock()) entry->control.cancel(grace);
  };
}

std::unique_ptr<RunningCalls::Call> RunningCalls::begin(std::string scope, const json::value& id,
                                                        std::shared_ptr<const std::atomic<bool>> clientGone,
                                                        std::shared_ptr<CallStream> stream, std::string session) {
  auto entry = std::make_shared<Entry>();
  entry->scope = std::move(scope);
  entry->session = std::move(session);
  entry->id = writtenID(id);
  entry->clientGone = std::move(clientGone);
  entry->stream = std::move(stream);
  {
    std::lock_guard lock(mu_);
    calls_.push_back(entry);
    if (!watching_) {
      // A watch thread that ended for want of calls has released the lock for good: joined at once.
      if (watcher_.joinable()) watcher_.join();
      watching_ = true;
      watcher_ = std::thread([this] { watchLoop(); });
    }
  }
  wake_.notify_all();
  return std::make_unique<Call>(shared_from_this(), std::move(entry));
}

void RunningCalls::end(const Entry* entry) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(calls_.begin(), calls_.end(), [&](const auto& e) { return e.get() == entry; });
  if (it == calls_.end()) return;
  *it = std::move(calls_.back());
  calls_.pop_back();
}

RunningCalls::Cancelled RunningCalls::cancel(std::string_view scope, std::string_view session, const json::value& id) {
  std::string written = writtenID(id);
  std::vector<std::shared_ptr<Entry>> matched;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : calls_) {
      if (e->scope == scope && e->id == written && (session.empty() || e->session == session)) matched.push_back(e);
    }
  }
  // Without a session, several calls of that id are several clients' calls: none of them is
  // known to be the sender's.
  if (session.empty() && matched.size() > 1) return {.cancelled = 0, .ambiguous = matched.size()};
  for (const auto& e : matched) e->control.cancel(settings_.grace);
  return {.cancelled = matched.size(), .ambiguous = 0};
}

void RunningCalls::watch(std::chrono::steady_clock::time_point now) {
  std::vector<std::shared_ptr<Entry>> calls;
  {
    std::lock_guard lock(mu_);
    calls = calls_;
  }
  for (const auto& e : calls) {
    if (e->control.cancelled()) continue;
    bool gone = e->clientGone && e->clientGone->load();
    if (!gone && e->stream) gone = !e->stream->keepAlive(now, settings_.keepAliveEvery);
    if (gone) e->control.cancel(settings_.grace);
  }
}

size_t RunningCalls::size() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

void RunningCalls::watchLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (calls_.empty()) {
      // False means the whole idleEnd passed with no call and no stop, so the thread leaves. A new
      // call or a stop makes it true, and the loop then tests both conditions afresh.
      if (!wake_.wait_for(lock, settings_.idleEnd, [&] { return stopping_ || !calls_.empty(); })) break;
      continue;
    }
    wake_.wait_for(lock, settings_.watchEvery, [&] { return stopping_; });
    if (stopping_) break;
    // watch() locks the same mutex, which is not recursive, and begin() and end() should not wait
    // for a round.
    lock.unlock();
    watch(std::chrono::steady_clock::now());
    lock.lock();
  }
  // Still under the lock, so begin() sees either a thread that will notice its call or a false
  // flag that makes it start one.
  watching_ = false;
}

}  // namespace luma
