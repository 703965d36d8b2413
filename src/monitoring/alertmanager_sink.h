// Delivery of alert batches to the instances of an Alertmanager cluster (POST BASE/api/v2/alerts).
//
// Every instance has a task and a queue of its own, so that an instance that is down, refuses or
// never answers delays no other and never the cycle: send() only queues. Each POST is bounded
// (alertmanagerLimits). A POST that gets no reply, a 5xx or a 429 is posted again after
// the backoff of alert_delivery's RetryTiming (or a Retry-After of at most 60 s), up to
// maxRetries more times; any other reply is final. An instance keeps at most kMaxQueuedBatches
// batches waiting; beyond, the oldest is dropped (each cycle sends every firing alert again, so
// a newer batch holds the state of the older ones, but for alerts resolved in between).
//
// Log lines: "Alertmanager URL: N alerts sent" (with " (attempt N/M)" after a retry);
// "Alertmanager URL attempt N/M failed: ERROR; retrying in 2s"; "Failed to send N alerts to
// Alertmanager URL: ERROR" (with " after M attempts" when retried). URL is the base URL with its
// credentials redacted; the bearer token is never logged. Each attempt counts in
// luma_webhook_attempts_total{webhook="alertmanager"}. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/webhook.h"
#include "monitoring/alert_delivery.h"

namespace luma {

inline constexpr size_t kMaxQueuedBatches = 8;

// BASE's path followed by "/api/v2/alerts" (one slash between them), before BASE's query:
// "http://h/am?token=T" gives "http://h/am/api/v2/alerts?token=T".
std::string alertmanagerAlertsURL(const std::string& baseURL);

// Whether `baseURL` can be an instance's base URL: http:// or https:// and a host. Errors:
// "\"URL\" is not an http or https URL".
Status checkAlertmanagerURL(const std::string& baseURL);

// Each POST to an instance: 5 s to connect, 10 s in all (the engine answers at once; a peer that
// takes longer is treated as down).
HTTPLimits alertmanagerLimits();

class AlertmanagerSink {
 public:
  // One POST of a batch to an instance's alerts URL.
  using Post = std::function<WebhookReply(const std::string& url, const std::string& body)>;

  // Without `post`, alertmanagerPost(bearerToken).
  AlertmanagerSink(const std::vector<std::string>& baseURLs, std::string bearerToken, int64_t maxRetries,
                   RetryTiming timing = {}, Post post = {});
  // Drops what waits and waits for each task (and a POST in flight) to end.
  ~AlertmanagerSink();
  AlertmanagerSink(const AlertmanagerSink&) = delete;
  AlertmanagerSink& operator=(const AlertmanagerSink&) = delete;

  // Queues the batch (a JSON array of `count` alerts) for every instance; never blocks on a POST.
  void send(std::string body, size_t count);

  // Drops every batch waiting (and the outcome of those in flight) and refuses new ones; returns
  // how many batches were dropped over all instances.
  size_t dropPending();

  // Batches waiting or being posted, over all instances.
  size_t pending() const;

 private:
  struct Batch {
    std::shared_ptr<const std::string> body;
    size_t count = 0;
  };
  class Instance;

  std::vector<std::unique_ptr<Instance>> instances_;
};

// The real POST: postJSONReply under `limits` with the bearer token (when not empty), errors
// reading "failed to send alerts: ..." and "alerts returned non-success status: N", each attempt
// counted under webhook="alertmanager".
AlertmanagerSink::Post alertmanagerPost(std::string bearerToken, HTTPLimits limits = alertmanagerLimits());

}  // namespace luma
