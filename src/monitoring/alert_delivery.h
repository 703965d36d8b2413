// Delivery of alerts to the monitoring webhook, with retries that run after the cycle.
//
// The first POST of an alert runs on the calling cycle's thread. A POST that fails for a reason
// that may pass (no reply: connection error or time-out; 5xx; 429) is posted again later, up to
// maxRetries more times, by one task of the sender's own, so that a receiver's hiccup never holds
// up the next cycle or a stop. The delay before the n-th retry is the backoff's n-th step (2 s,
// 10 s, 30 s, the last repeating), or the reply's Retry-After when it is longer and at most 60 s.
// Other replies (any other 4xx, 1xx, 3xx) are final. The body is the same bytes on every attempt.
//
// Log lines: "Webhook sent successfully for METRIC alert" (with " (attempt N/M)" after a retry);
// "Alert webhook attempt N/M failed: ERROR; retrying in 2s" for each failed attempt that will be
// retried; "Failed to send webhook for METRIC: ERROR" once the alert is given up (with
// " after M attempts" when it was retried). Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/webhook.h"

namespace luma {

// Each alert POST (the attempts of AlertSender's default poster): 10 s to connect, 30 s in all.
HTTPLimits alertWebhookLimits();

struct RetryTiming {
  // The delay before the n-th retry; the last step repeats.
  std::vector<std::chrono::milliseconds> backoff{std::chrono::seconds(2), std::chrono::seconds(10),
                                                 std::chrono::seconds(30)};
  // A Retry-After up to this long replaces the backoff step; a longer one is not honoured.
  std::chrono::seconds maxRetryAfter{60};
  // The real wait is the delay times this; the log lines name the delay itself (tests shrink it).
  double waitScale = 1.0;
};

// Whether another attempt may succeed: no reply at all, a server error, or "too many requests".
bool retryMayPass(const WebhookReply& reply);

// The delay before the retry that follows failed attempt `attempt` (1 for the first): the
// backoff's step, or the reply's Retry-After when it is at most timing.maxRetryAfter.
std::chrono::milliseconds retryDelay(const RetryTiming& timing, int attempt, const WebhookReply& reply);

// Retries waiting at once, beyond which a failed alert is given up at once: an operator's large
// webhook_retries against a receiver that is down must not grow memory without bound.
inline constexpr size_t kMaxPendingAlertRetries = 64;

class AlertSender {
 public:
  // One POST of an alert body (the default: postJSONReply to the alert webhook with its limits).
  using Post = std::function<WebhookReply(const std::string& url, const std::string& body)>;

  explicit AlertSender(int64_t maxRetries, RetryTiming timing = {}, Post post = {});
  // Drops what is pending and waits for the task (and a POST in flight) to end.
  ~AlertSender();
  AlertSender(const AlertSender&) = delete;
  AlertSender& operator=(const AlertSender&) = delete;

  // Posts `body` now, logs and counts the outcome, and schedules a retry when one may help.
  void send(const std::string& metricName, const std::string& url, std::string body);

  // Drops every pending retry (and the result of one in flight) and refuses new ones; returns how
  // many alerts were dropped.
  size_t dropPending();

  // Alerts waiting for a retry or being retried now.
  size_t pending() const;

 private:
  struct Retry {
    std::string metricName;
    std::string url;
    std::string body;
    int attempt = 1;  // the attempt that just failed
  };
  // Logs and counts one attempt's outcome; schedules the next attempt when it may help. Holds mu_.
  void settleLocked(Retry retry, const WebhookReply& reply);
  void run();
  void publishPendingLocked() const;

  const int64_t maxRetries_;
  const RetryTiming timing_;
  const Post post_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::multimap<std::chrono::steady_clock::time_point, Retry> queue_;
  bool inFlight_ = false;
  bool stopped_ = false;
  std::thread task_;
};

}  // namespace luma
