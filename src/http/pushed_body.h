// A reply body that a producer pushes piece by piece while the transport writes it: a thread-safe
// queue of pieces of unknown total size (so sent chunked), e.g. a stream of events of a running
// call. Any thread may push; the transport pulls on its I/O thread and is woken when a piece
// comes after it found the queue empty.
//
// Once the client is gone (the transport abandoned the body) every push is refused and what was
// queued is released; the producer learns it from push()'s result, abandoned(), or the callback
// of onAbandon().
//
// The queue is bounded: a push that finds `maxQueued` bytes or more still queued (a client that
// reads slower than the producer writes) closes the stream as if the client had gone: the push
// is refused, the onAbandon() callback runs, and the transport's next pull fails so that the
// connection is closed. So a stream holds at most the bound plus one piece.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "http/http_message.h"

namespace luma {

class PushedBody : public BodySource {
 public:
  static constexpr std::size_t kDefaultMaxQueued = 4 << 20;

  explicit PushedBody(std::size_t maxQueued = kDefaultMaxQueued) : maxQueued_(maxQueued) {}

  // Queues `piece` (an empty one is skipped). False once the body was abandoned or ended, or
  // when the queue was past its bound (the body is then abandoned): the piece is dropped.
  bool push(std::string piece);
  // Queues a source whose bytes follow in place, pulled as the connection takes them (e.g. a
  // large last event written as it goes out); its size is not announced. False as push().
  bool pushSource(std::shared_ptr<BodySource> source);
  // No more pieces: the body ends after what is queued. Later calls do nothing.
  void end();
  // Whether the transport gave the body up (the client went away, the write failed).
  bool abandoned() const;
  // `fn` runs once when the body is abandoned: on the transport's thread, or at once on the
  // calling thread when that has already happened. Replaces an earlier callback.
  void onAbandon(std::function<void()> fn);
  // Bytes queued and not yet taken by the transport (pushed sources not counted).
  std::size_t queuedBytes() const;

  std::optional<std::size_t> size() const override { return std::nullopt; }
  Pull pull(std::string& out, std::size_t max, std::function<void()> wake) override;
  void abandon() override;

 private:
  using Entry = std::variant<std::string, std::shared_ptr<BodySource>>;
  // Takes the waiting transport's wake under the lock, to be called once the lock is released.
  std::function<void()> takeWake();
  // Under mu_: gives the body up; returns the dropped entries and the callback to run unlocked.
  std::pair<std::deque<Entry>, std::function<void()>> abandonLocked();
  static void released(std::deque<Entry>& dropped, const std::function<void()>& callback);

  const std::size_t maxQueued_;

  mutable std::mutex mu_;
  std::deque<Entry> queue_;
  std::size_t offset_ = 0;  // bytes of the front piece already taken
  std::size_t queuedBytes_ = 0;
  bool ended_ = false;
  bool abandoned_ = false;
  bool overflowed_ = false;  // abandoned because the client did not take what was queued
  std::function<void()> wake_;
  std::function<void()> onAbandon_;
};

}  // namespace luma
