// Posting a JSON document to a webhook through the shared HTTP client. Any 2xx reply is
// delivery; the reply body is not read. Thread-safe, as the client is.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_client.h"

namespace luma {

// POSTs `body` as application/json to `url`, bounded by `limits`. `receiver` names the receiver
// in the error texts: "failed to send RECEIVER: <transport error>" when no reply came, and
// "RECEIVER returned non-success status: N" for any reply outside 200..299. With `counted` set
// ("heartbeat", "alert"), the attempt is counted in telemetry's luma_webhook_attempts_total under
// webhook=COUNTED and its result class.
Status postJSON(const std::string& url, const std::string& body, const HTTPLimits& limits, std::string_view receiver,
                std::string_view counted = {});

// One POST as postJSON makes it, with what a caller that retries needs to know.
struct WebhookReply {
  Status status;
  long httpStatus = 0;  // 0: no reply came
  // The reply's Retry-After in its delay-seconds form ("120"); an HTTP date or anything else is
  // left out.
  std::optional<std::chrono::seconds> retryAfter;
};
// A non-empty `bearerToken` goes with the POST as "Authorization: Bearer TOKEN".
WebhookReply postJSONReply(const std::string& url, const std::string& body, const HTTPLimits& limits,
                           std::string_view receiver, std::string_view counted = {},
                           const std::string& bearerToken = {});

// The delay-seconds form of a Retry-After value: 1 to 9 digits, blanks around allowed.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value);

}  // namespace luma
