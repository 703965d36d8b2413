/*
 * Posts alerts and repeats those that failed for a passing reason. send() makes the first POST on
 * the caller's thread and settleLocked judges the reply: the alert is finished, or it joins
 * queue_, ordered by due time. run() takes the earliest entry, posts it and hands the reply back
 * to settleLocked, so an alert circles until it is settled or dropped. mu_ guards the queue and
 * the flags but is not held during a POST.
 */
#include "monitoring/alert_delivery.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "base/telemetry.h"
#include "monitoring/alert.h"

namespace luma {

HTTPLimits alertWebhookLimits() {
  HTTPLimits limits;
  limits.connectTimeout = std::chrono::seconds(10);
  limits.totalTimeout = std::chrono::seconds(30);
  return limits;
}

namespace {

WebhookReply postAlert(const std::string& url, const std::string& body) {
  return postJSONReply(url, body, alertWebhookLimits(), "webhook", "alert");
}

}  // namespace

// A status of 0 means that no HTTP reply arrived.
bool retryMayPass(const WebhookReply& reply) {
  return reply.httpStatus == 0 || reply.httpStatus == 429 || (reply.httpStatus >= 500 && reply.httpStatus <= 599);
}

// `attempt` must be at least 1. With the default steps, attempts 1 to 4 give 2 s, 10 s, 30 s and
// 30 s. After attempt 1 a Retry-After of 20 s gives 20 s, one of 1 s leaves 2 s, and one of 90 s
// is over the limit and ignored.
std::chrono::milliseconds retryDelay(const RetryTiming& timing, int attempt, const WebhookReply& reply) {
  const auto& steps = timing.backoff;
  std::chrono::milliseconds delay =
      steps.empty() ? std::chrono::milliseconds(0) : steps[std::min<size_t>(attempt - 1, steps.size() - 1)];
  // A receiver may ask for a longer wait, never a shorter one: "Retry-After: 0" from a receiver
  // that is overloaded would otherwise turn the retries into a burst.
  if (reply.retryAfter && *reply.retryAfter <= timing.maxRetryAfter)
    delay = std::max(delay, std::chrono::milliseconds(*reply.retryAfter));
  return delay;
}

// A negative maxRetries counts as 0, which leaves just the first POST.
AlertSender::AlertSender(int64_t maxRetries, RetryTiming timing, Post post)
    : maxRetries_(std::max<int64_t>(maxRetries, 0)),
      timing_(std::move(timing)),
      post_(post ? std::move(post) : Post(&postAlert)) {}

// The stop must come before the join, since run() returns only once stopped_ is set.
AlertSender::~AlertSender() {
  dropPending();
  if (task_.joinable()) task_.join();
}

void AlertSender::send(const std::string& metricName, const std::string& url, std::string body) {
  WebhookReply reply = post_(url, body);
  std::lock_guard lock(mu_);
  settleLocked(Retry{metricName, url, std::move(body), 1}, reply);
}

void AlertSender::settleLocked(Retry retry, const WebhookReply& reply) {
  // The first POST counts too: maxRetries 3 makes 4 attempts, and the failure of the fourth is
  // final.
  const int64_t attempts = maxRetries_ + 1;
  if (reply.status) {
    if (retry.attempt == 1)
      log::print("Webhook sent successfully for {} alert", retry.metricName);
    else
      log::print("Webhook sent successfully for {} alert (attempt {}/{})", retry.metricName, retry.attempt, attempts);
    countAlert(retry.metricName, AlertResult::Sent);
    return;
  }
  std::string error = escapeControl(reply.status.error().message());
  // The queue's size leaves out a retry that is just being settled, because run() has already
  // erased it.
  bool again = retryMayPass(reply) && retry.attempt < attempts && !stopped_ && queue_.size() < kMaxPendingAlertRetries;
  if (!again) {
    if (retry.attempt == 1)
      log::print("Failed to send webhook for {}: {}", retry.metricName, error);
    else
      log::print("Failed to send webhook for {} after {} attempts: {}", retry.metricName, retry.attempt, error);
    countAlert(retry.metricName, AlertResult::Failed);
    return;
  }
  std::chrono::milliseconds delay = retryDelay(timing_, retry.attempt, reply);
  log::print("Alert webhook attempt {}/{} failed: {}; retrying in {}", retry.attempt, attempts, error,
             formatDuration(delay));
  // waitScale is a double, so the product needs a cast back to the clock's own ticks.
  auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay * timing_.waitScale);
  // While queued, the entry carries the number of the attempt it waits for, so that the next
  // settleLocked logs and compares the right one.
  ++retry.attempt;
  queue_.emplace(std::chrono::steady_clock::now() + wait, std::move(retry));
  publishPendingLocked();
  // The task starts with the first retry, so a sender without one has no thread. The new thread
  // blocks on mu_ until this call's lock is released.
  if (!task_.joinable()) {
    try {
      task_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      log::print("Failed to start alert retry task: {}", e.what());
      queue_.clear();
      publishPendingLocked();
      return;
    }
  }
  // The new entry may be due before the one the task is sleeping towards, so it has to look again.
  wake_.notify_all();
}

void AlertSender::run() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    if (queue_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto due = queue_.begin()->first;
    // Each wake-up goes back to the top of the loop, so a stop, an earlier entry or a spurious
    // wake-up is noticed before anything is posted.
    if (std::chrono::steady_clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    // Taken out of the queue before unlocking, as the queue may change during the POST; inFlight_
    // keeps the alert in the pending count.
    Retry retry = std::move(queue_.begin()->second);
    queue_.erase(queue_.begin());
    inFlight_ = true;
    lock.unlock();
    WebhookReply reply = post_(retry.url, retry.body);
    lock.lock();
    inFlight_ = false;
    if (stopped_) break;  // dropped: the stop has counted it
    settleLocked(std::move(retry), reply);
    // settleLocked publishes only when it queues or fails to start the task; this covers a retry
    // that was sent or given up.
    publishPendingLocked();
  }
}

// Counts before clearing. A retry in flight is included although its POST may still reach the
// receiver, since run() ignores the reply after a stop.
size_t AlertSender::dropPending() {
  std::lock_guard lock(mu_);
  size_t dropped = queue_.size() + (inFlight_ ? 1 : 0);
  stopped_ = true;
  queue_.clear();
  publishPendingLocked();
  wake_.notify_all();
  return dropped;
}

size_t AlertSender::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size() + (inFlight_ ? 1 : 0);
}

void AlertSender::publishPendingLocked() const {
  telemetry::registry().set(telemetry::kAlertRetriesPending, {},
                            static_cast<double>(queue_.size() + (inFlight_ ? 1 : 0)));
}

}  // namespace luma
