/*
 * Posts each batch of alerts to several base URLs independently, with a thread, a queue and
 * retries for each. The sink's send shares one body among all Instances; in each, run takes
 * batches from the front of the queue and deliver posts one until it succeeds, fails for good or
 * the sink stops. One mutex per Instance guards the queue and both flags, and one condition
 * variable announces new work and cuts a retry wait short. Stopping is one-way: after drop an
 * Instance accepts no more batches.
 */
#include "monitoring/alertmanager_sink.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"
#include "base/redaction.h"

namespace luma {
namespace {

const char* plural(size_t n) { return n == 1 ? "" : "s"; }

}  // namespace

HTTPLimits alertmanagerLimits() {
  HTTPLimits limits;
  limits.connectTimeout = std::chrono::seconds(5);
  limits.totalTimeout = std::chrono::seconds(10);
  return limits;
}

AlertmanagerSink::Post alertmanagerPost(std::string bearerToken, HTTPLimits limits) {
  return [token = std::move(bearerToken), limits](const std::string& url, const std::string& body) {
    return postJSONReply(url, body, limits, "alerts", "alertmanager", token);
  };
}

std::string alertmanagerAlertsURL(const std::string& baseURL) {
  constexpr std::string_view kAPIPath = "/api/v2/alerts";
  // The parser finds where the path ends, so that the API path goes before a query or fragment.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  char* path = nullptr;
  // CURLU_PATH_AS_IS keeps dot segments in the path as they were written instead of resolving
  // them.
  if (url && curl_url_set(url.get(), CURLUPART_URL, baseURL.c_str(), CURLU_PATH_AS_IS) == CURLUE_OK &&
      curl_url_get(url.get(), CURLUPART_PATH, &path, 0) == CURLUE_OK) {
    std::string joined = path;
    curl_free(path);
    while (!joined.empty() && joined.back() == '/') joined.pop_back();
    joined += kAPIPath;
    char* full = nullptr;
    if (curl_url_set(url.get(), CURLUPART_PATH, joined.c_str(), 0) == CURLUE_OK &&
        curl_url_get(url.get(), CURLUPART_URL, &full, 0) == CURLUE_OK) {
      std::string out = full;
      curl_free(full);
      return out;
    }
  }
  // A text the parser cannot read: joined as written (its POST fails with the client's error).
  std::string joined = baseURL;
  while (!joined.empty() && joined.back() == '/') joined.pop_back();
  return joined + std::string(kAPIPath);
}

Status checkAlertmanagerURL(const std::string& baseURL) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (baseURL.size() > scheme.size() && baseURL.compare(0, scheme.size(), scheme) == 0 &&
        baseURL[scheme.size()] != '/')
      return {};
  }
  return Error(fmt::format("{} is not an http or https URL", quote(escapeControl(baseURL))));
}

// One instance: its queue and the task that posts from it, one batch at a time.
class AlertmanagerSink::Instance {
 public:
  // maxRetries counts the posts after the first, so 3 gives 4 attempts; a negative value is taken
  // as 0 and gives one.
  Instance(const std::string& baseURL, int64_t maxRetries, const RetryTiming& timing, Post post)
      : url_(alertmanagerAlertsURL(baseURL)),
        shown_(redactedURL(baseURL)),
        attempts_(std::max<int64_t>(maxRetries, 0) + 1),
        timing_(timing),
        post_(std::move(post)) {
    try {
      task_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      log::print("Failed to start Alertmanager task for {}: {}", shown_, e.what());
    }
  }
  // The stop must come before the join, or run would go on waiting for work and the join would not
  // return. A POST under way is not interrupted, so this can last as long as that POST does.
  ~Instance() {
    drop();
    if (task_.joinable()) task_.join();
  }

  void push(Batch batch) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // The batch being posted has already left the queue and does not count here, so up to 9 can be
    // pending: 8 waiting and one in flight.
    if (queue_.size() >= kMaxQueuedBatches) {
      log::print("Alertmanager {}: dropped a batch of {} alert{}, {} batches already waiting", shown_,
                 queue_.front().count, plural(queue_.front().count), kMaxQueuedBatches);
      queue_.pop_front();
    }
    queue_.push_back(std::move(batch));
    wake_.notify_all();
  }

  // Only sets the flag and wakes the task, without waiting for it to end. A batch in flight counts
  // as dropped even if its POST still gets through, because deliver then returns without logging
  // the outcome.
  size_t drop() {
    std::lock_guard lock(mu_);
    size_t dropped = queue_.size() + (inFlight_ ? 1 : 0);
    stopped_ = true;
    queue_.clear();
    wake_.notify_all();
    return dropped;
  }

  size_t pending() const {
    std::lock_guard lock(mu_);
    return queue_.size() + (inFlight_ ? 1 : 0);
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      // The condition is also checked before waiting, so a push made while a batch was being
      // delivered is not missed.
      wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      // Taken out of the queue before posting, so that push can discard the front entry meanwhile
      // without touching this batch.
      Batch batch = std::move(queue_.front());
      queue_.pop_front();
      inFlight_ = true;
      deliver(lock, batch);
      inFlight_ = false;
    }
  }

  // Posts one batch until it is taken, fails for good or the sink stops. Holds `lock` except
  // while posting and between attempts.
  void deliver(std::unique_lock<std::mutex>& lock, const Batch& batch) {
    for (int64_t attempt = 1;; ++attempt) {
      // Released so that push, drop and pending never wait for the network. The POST reads only
      // const members and run's own batch, which need no lock.
      lock.unlock();
      WebhookReply reply = post_(url_, *batch.body);
      lock.lock();
      if (stopped_) return;  // dropped: the stop has counted it
      if (reply.status) {
        if (attempt == 1)
          log::print("Alertmanager {}: {} alert{} sent", shown_, batch.count, plural(batch.count));
        else
          log::print("Alertmanager {}: {} alert{} sent (attempt {}/{})", shown_, batch.count, plural(batch.count),
                     attempt, attempts_);
        return;
      }
      std::string error = escapeControl(reply.status.error().message());
      // With maxRetries 2, attempts_ is 3: the first two failures may wait and go round again, the
      // third ends here.
      if (!retryMayPass(reply) || attempt >= attempts_) {
        if (attempt == 1)
          log::print("Failed to send {} alert{} to Alertmanager {}: {}", batch.count, plural(batch.count), shown_,
                     error);
        else
          log::print("Failed to send {} alert{} to Alertmanager {} after {} attempts: {}", batch.count,
                     plural(batch.count), shown_, attempt, error);
        return;
      }
      std::chrono::milliseconds delay = retryDelay(timing_, static_cast<int>(attempt), reply);
      log::print("Alertmanager {} attempt {}/{} failed: {}; retrying in {}", shown_, attempt, attempts_, error,
                 formatDuration(delay));
      // The scale changes only the real wait; the log line above shows the delay before scaling.
      auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay * timing_.waitScale);
      // A push notifies wake_ too, but the condition looks only at stopped_, so new batches do not
      // shorten the backoff while a stop ends it at once.
      if (wake_.wait_for(lock, wait, [this] { return stopped_; })) return;
    }
  }

  const std::string url_;
  const std::string shown_;
  const int64_t attempts_;
  const RetryTiming timing_;
  const Post post_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Batch> queue_;
  bool inFlight_ = false;
  bool stopped_ = false;
  std::thread task_;  // last: started once the members above exist
};

AlertmanagerSink::AlertmanagerSink(const std::vector<std::string>& baseURLs, std::string bearerToken,
                                   int64_t maxRetries, RetryTiming timing, Post post) {
  // The token is used only here; a post passed in by the caller has to bring its own credentials.
  if (!post) post = alertmanagerPost(std::move(bearerToken));
  for (const std::string& base : baseURLs)
    instances_.push_back(std::make_unique<Instance>(base, maxRetries, timing, post));
}

AlertmanagerSink::~AlertmanagerSink() = default;

// All instances read the same body, which is freed once the last of them has finished with it or
// dropped it.
void AlertmanagerSink::send(std::string body, size_t count) {
  auto shared = std::make_shared<const std::string>(std::move(body));
  for (auto& instance : instances_) instance->push(Batch{shared, count});
}

size_t AlertmanagerSink::dropPending() {
  size_t dropped = 0;
  for (auto& instance : instances_) dropped += instance->drop();
  return dropped;
}

// Each instance is locked in turn, so the sum is not a snapshot of one moment while tasks are
// running.
size_t AlertmanagerSink::pending() const {
  size_t n = 0;
  for (const auto& instance : instances_) n += instance->pending();
  return n;
}

}  // namespace luma
