// The one shared HTTP client (libcurl): redirects followed (at most 10), proxy settings from the
// environment, connections reused across requests and threads. Every request is bounded by a
// connect time-out and a total time-out, and a reply body is read up to a size limit.
// Thread-safe: any task may send requests at the same time.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace luma {

struct HttpClientResponse {
  long status = 0;
  std::string body;
};

struct HttpLimits {
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds totalTimeout{30'000};
  size_t maxBodyBytes = 4 << 20;  // a longer body fails with "response body too large" (TooLarge)
};

class HttpClient {
 public:
  // GET `url`; the reply body is read. Transport errors read `Get "URL": <reason>`.
  Result<HttpClientResponse> get(const std::string& url, const HttpLimits& limits = {});
  // POST `body` with the content type; the reply body is discarded.
  // Transport errors read `Post "URL": <reason>`.
  Result<HttpClientResponse> post(const std::string& url, const std::string& contentType, const std::string& body,
                            const HttpLimits& limits = {});
};

// The process-wide client; curl's global state is set up on first use.
HttpClient& sharedHttpClient();

// For the service's stop: every request in flight ends within about a second, and every later
// one fails at once, with `<Verb> "URL": aborted: the service is stopping`.
void abortHttpTransfers();

}  // namespace luma
