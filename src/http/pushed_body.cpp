#include "http/pushed_body.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace luma {

std::function<void()> PushedBody::takeWake() { return std::exchange(wake_, nullptr); }

bool PushedBody::push(std::string piece) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (abandoned_ || ended_) return false;
    if (piece.empty()) return true;
    queuedBytes_ += piece.size();
    queue_.emplace_back(std::move(piece));
    wake = takeWake();
  }
  if (wake) wake();
  return true;
}

bool PushedBody::pushSource(std::shared_ptr<BodySource> source) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (abandoned_ || ended_) return false;
    if (!source) return true;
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
      if (abandoned_) return Pull::End;
      // Queued pieces are joined up to `max`, so that many small ones go out in one write.
      while (!queue_.empty() && out.size() - start < max) {
        auto* piece = std::get_if<std::string>(&queue_.front());
        if (!piece) break;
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
      if (!queue_.empty() && std::holds_alternative<std::shared_ptr<BodySource>>(queue_.front()) &&
          std::get<std::shared_ptr<BodySource>>(queue_.front()) == nested) {
        queue_.pop_front();
      }
    }
    if (out.size() > start) return Pull::Ready;
  }
}

void PushedBody::abandon() {
  std::deque<Entry> dropped;
  std::function<void()> callback;
  {
    std::lock_guard lock(mu_);
    if (abandoned_) return;
    abandoned_ = true;
    dropped.swap(queue_);
    offset_ = 0;
    queuedBytes_ = 0;
    wake_ = nullptr;
    callback = std::move(onAbandon_);
  }
  for (Entry& entry : dropped) {
    if (auto* source = std::get_if<std::shared_ptr<BodySource>>(&entry)) (*source)->abandon();
  }
  if (callback) callback();
}

}  // namespace luma
