/*
 * Sends GET and POST requests over libcurl, each on a fresh easy handle that perform() configures,
 * runs and frees, while connections, DNS answers and TLS sessions stay in one process-wide share
 * object. The calling thread blocks until the transfer ends, and received data reaches the
 * response through a sink on perform's stack. An atomic flag, once set, is never cleared and stops
 * running and later requests alike. An HTTP error status is not an Error: callers must check the
 * response's status themselves.
 */
#include "base/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/redaction.h"

namespace luma {
namespace {

// Connections, DNS answers and TLS sessions are shared between the easy handles of all threads;
// libcurl asks for a lock per kind of data.
class CurlShare {
 public:
  CurlShare() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CURLSH* handle() const { return share_; }

 private:
  // The access kind is ignored, so shared readers exclude each other too. lock and unlock must
  // compute the same index, or a different mutex would be released.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlShare*>(self)->mutexes_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlShare*>(self)->mutexes_[static_cast<size_t>(data) % kLocks].unlock();
  }
  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_;
  std::array<std::mutex, kLocks> mutexes_;
};

CurlShare& curlShare() {
  // Never destroyed: requests may still run on other threads when the process exits.
  static CurlShare* share = new CurlShare();
  return *share;
}

// With `keep` false the limit is not applied either. `overflow` lets perform() tell a body over
// the limit from other write failures.
struct BodySink {
  std::string* body;
  size_t limit;
  bool keep;
  bool overflow = false;
};

// Any return other than n makes libcurl end the transfer. A body may fill the limit exactly: with
// 4194304 allowed and 4194000 held, 304 more bytes are appended, but 305 set `overflow`.
size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
  if (!sink->keep) return n;
  if (sink->body->size() + n > sink->limit) {
    sink->overflow = true;
    return 0;  // aborts the transfer
  }
  sink->body->append(data, n);
  return n;
}

size_t discardHeaders(char*, size_t size, size_t count, void*) { return size * count; }

std::atomic<bool> transfersAborted{false};

// Called by libcurl during the transfer (about once a second while it waits): non-zero ends it.
int checkAbort(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return transfersAborted.load() ? 1 : 0; }

// `shown` is the URL as the error texts show it.
Result<HTTPClientResponse> perform(const char* verb, const std::string& url, const std::string& shown,
                                   const std::string* contentType, const std::string* body, const HTTPLimits& limits,
                                   const std::string& bearerToken = {}) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Error(fmt::format("{} {}: cannot create request", verb, quote(shown)));
  CURL* h = curl.get();
  if (transfersAborted.load()) return Error(fmt::format("{} {}: aborted: the service is stopping", verb, quote(shown)));
  char errbuf[CURL_ERROR_SIZE] = {0};
  HTTPClientResponse response;
  BodySink sink{&response.body, limits.maxBodyBytes, body == nullptr};

  curl_easy_setopt(h, CURLOPT_SHARE, curlShare().handle());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its time-outs, which would be unsafe with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Zero does not mean "at once" to libcurl: here it selects the built-in default, and for the
  // total time-out it means no limit.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.totalTimeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &discardHeaders);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "luma");
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &checkAbort);
  // Without this libcurl never calls checkAbort, and a running transfer could not be stopped.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  // The handle stores only a pointer to this list, so it must live until curl_easy_perform
  // returns.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  if (body) {
    headers.reset(curl_slist_append(nullptr, ("Content-Type: " + *contentType).c_str()));
    // No "Expect: 100-continue" round trip for larger bodies.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    if (!bearerToken.empty())
      headers.reset(curl_slist_append(headers.release(), ("Authorization: Bearer " + bearerToken).c_str()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The bytes are not copied, so `body` must stay unchanged during the transfer. The explicit
    // size lets it hold zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // Tested first because libcurl reports the refused write only as a general write error.
    if (sink.overflow) return Error("response body too large", ErrorKind::TooLarge);
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      return Error(fmt::format("{} {}: aborted: the service is stopping", verb, quote(shown)));
    }
    std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return Error(fmt::format("{} {}: {}", verb, quote(shown), reason));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  // The final reply's Retry-After (after any redirects), for callers that retry.
  curl_header* retryAfter = nullptr;
  // Request -1 means the last one in the redirect chain. The value belongs to the handle, so it is
  // copied before the handle is freed.
  if (curl_easy_header(h, "Retry-After", 0, CURLH_HEADER, -1, &retryAfter) == CURLHE_OK && retryAfter &&
      retryAfter->value)
    response.retryAfter = std::string(retryAfter->value).substr(0, 64);
  return response;
}

}  // namespace

Result<HTTPClientResponse> HTTPClient::get(const std::string& url, const HTTPLimits& limits) {
  return perform("Get", url, url, nullptr, nullptr, limits);
}

Result<HTTPClientResponse> HTTPClient::post(const std::string& url, const std::string& contentType,
                                            const std::string& body, const HTTPLimits& limits,
                                            const std::string& bearerToken) {
  // Webhook and Alertmanager URLs carry credentials in their user part, path and query.
  return perform("Post", url, redactedURL(url), &contentType, &body, limits, bearerToken);
}

// Only sets the flag and returns without waiting for transfers to end.
void abortHTTPTransfers() { transfersAborted.store(true); }

// Building the share here runs curl_global_init before the caller can send a first request through
// this client.
HTTPClient& sharedHTTPClient() {
  static HTTPClient client;
  curlShare();
  return client;
}

}  // namespace luma
