/*
 * Queues the pieces of a streamed body, strings or nested sources, between the code that produces
 * them and the transport that pulls them. A pull that finds nothing leaves a wake callback, which
 * the next push or end() takes and calls. Both sides share the queue and its flags under one
 * mutex, while callbacks and calls into nested sources run after it is released. Abandoning drops
 * what is queued and makes later pushes return false.
 */
#include "http/pushed_body.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace luma {

// Call with mu_ held. Emptying wake_ makes each stored callback fire at most once; the next
// pending pull stores another.
std::function<void()> PushedBody::takeWake() { return std::exchange(wake_, nullptr); }

bool PushedBody::push(std::string piece) {
  std::function<void()> wake;
  std::pair<std::deque<Entry>, std::function<void()>> dropped;
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    if (abandoned_ || ended_) return false;
    if (piece.empty()) return true;
    // The limit is tested before the piece is added, so one piece may overshoot it: with a limit
    // of 100 and 99 queued, 50 more are accepted, and the next push overflows unless a pull has
    // brought the count below 100.
    if (queuedBytes_ < maxQueued_) {
      queuedBytes_ += piece.size();
      queue_.emplace_back(std::move(piece));
      queued = true;
    } else {
      // The client took too little of what was queued: the stream ends as if it had gone. The
      // transport learns it at its next pull (at once if it waits) and closes the connection.
      overflowed_ = true;
      dropped = abandonLocked();
    }
    wake = takeWake();
  }
  if (wake) wake();
  if (!queued) released(dropped.first, dropped.second);
  return queued;
}

bool PushedBody::pushSource(std::shared_ptr<BodySource> source) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (abandoned_ || ended_) return false;
    if (!source) return true;
    // Nested sources add nothing to queuedBytes_, so the limit does not bound them.
    queue_.emplace_back(std::move(source));
    wake = takeWake();
  }
  if (wake) wake();
  return true;
}

void PushedBody::end() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (abandoned_ || ended_) return;
    // Entries already queued are still delivered; pull() reports End once they are drained.
    ended_ = true;
    wake = takeWake();
  }
  if (wake) wake();
}

bool PushedBody::abandoned() const {
  std::lock_guard lock(mu_);
  return abandoned_;
}

void PushedBody::onAbandon(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!abandoned_) {
      onAbandon_ = std::move(fn);
      return;
    }
  }
  // Already abandoned: the callback runs at once on the caller's thread.
  if (fn) fn();
}

std::size_t PushedBody::queuedBytes() const {
  std::lock_guard lock(mu_);
  return queuedBytes_;
}

BodySource::Pull PushedBody::pull(std::string& out, std::size_t max, std::function<void()> wake) {
  const std::size_t start = out.size();
  for (;;) {
    std::shared_ptr<BodySource> nested;
    {
      std::lock_guard lock(mu_);
      // Tested before abandoned_ because an overflow sets both, and End would make the cut stream
      // look complete.
      if (overflowed_)
        throw std::length_error(fmt::format("more than {} bytes of a stream were not taken", maxQueued_));
      if (abandoned_) return Pull::End;
      // Queued pieces are joined up to `max`, so that many small ones go out in one write.
      while (!queue_.empty() && out.size() - start < max) {
        auto* piece = std::get_if<std::string>(&queue_.front());
        if (!piece) break;
        // With max 10 and pieces of 6 and 8 bytes, one pull takes 6 and 4, leaving offset_ at 4.
        const std::size_t take = std::min(max - (out.size() - start), piece->size() - offset_);
        out.append(*piece, offset_, take);
        offset_ += take;
        queuedBytes_ -= take;
        if (offset_ == piece->size()) {
          queue_.pop_front();
          offset_ = 0;
        }
      }
      const bool appended = out.size() > start;
      if (queue_.empty()) {
        // End may come with bytes just appended to out.
        if (ended_) return Pull::End;
        if (appended) return Pull::Ready;
        wake_ = std::move(wake);
        return Pull::Pending;
      }
      if (appended) return Pull::Ready;
      nested = std::get<std::shared_ptr<BodySource>>(queue_.front());
    }
    // Pulled without the lock: the nested source may wake the transport from its own thread.
    const Pull got = nested->pull(out, max, wake);
    if (got != Pull::End) return got;
    {
      std::lock_guard lock(mu_);
      // abandon() may have emptied the queue while the lock was free.
      if (!queue_.empty() && std::holds_alternative<std::shared_ptr<BodySource>>(queue_.front()) &&
          std::get<std::shared_ptr<BodySource>>(queue_.front()) == nested) {
        queue_.pop_front();
      }
    }
    if (out.size() > start) return Pull::Ready;
  }
}

// Hands the entries and callback to the caller, who passes them to released() after unlocking.
std::pair<std::deque<PushedBody::Entry>, std::function<void()>> PushedBody::abandonLocked() {
  abandoned_ = true;
  std::deque<Entry> dropped;
  dropped.swap(queue_);
  offset_ = 0;
  queuedBytes_ = 0;
  return {std::move(dropped), std::move(onAbandon_)};
}

void PushedBody::released(std::deque<Entry>& dropped, const std::function<void()>& callback) {
  for (Entry& entry : dropped) {
    if (auto* source = std::get_if<std::shared_ptr<BodySource>>(&entry)) (*source)->abandon();
  }
  if (callback) callback();
}

void PushedBody::abandon() {
  std::pair<std::deque<Entry>, std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    if (abandoned_) return;
    wake_ = nullptr;
    dropped = abandonLocked();
  }
  released(dropped.first, dropped.second);
}

}  // namespace luma
