// The one shared HTTP client (libcurl): redirects followed (at most 10), proxy settings from the
// environment, connections reused across requests and threads. Every request is bounded by a
// connect time-out and a total time-out, and a reply body is read up to a size limit.
// Thread-safe: any task may send requests at the same time.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace luma {

struct HTTPClientResponse {
  long status = 0;
  std::string body;
  std::string retryAfter;  // the reply's Retry-After value (at most 64 bytes); "" when absent
};

struct HTTPLimits {
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds totalTimeout{30'000};
  size_t maxBodyBytes = 4 << 20;  // a longer body fails with "response body too large" (TooLarge)
};

class HTTPClient {
 public:
  // GET `url`; the reply body is read. Transport errors read `Get "URL": <reason>`.
  Result<HTTPClientResponse> get(const std::string& url, const HTTPLimits& limits = {});
  // POST `body` with the content type; the reply body is discarded. A non-empty `bearerToken` is
  // sent as "Authorization: Bearer TOKEN" (libcurl leaves it out after a redirect to another host).
  // Transport errors read `Post "URL": <reason>`, URL as redactedURL shows it (user part, path,
  // query and fragment hidden: a webhook's credentials are never in an error text).
  Result<HTTPClientResponse> post(const std::string& url, const std::string& contentType, const std::string& body,
                                  const HTTPLimits& limits = {}, const std::string& bearerToken = {});
};

// The process-wide client; curl's global state is set up on first use.
HTTPClient& sharedHTTPClient();

// For the service's stop: every request in flight ends within about a second, and every later
// one fails at once, with `<Verb> "URL": aborted: the service is stopping` (URL shown as above).
void abortHTTPTransfers();

}  // namespace luma
