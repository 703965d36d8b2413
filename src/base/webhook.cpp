/*
 * Sends one JSON POST and turns its outcome into a Status, the HTTP code and an optional retry
 * delay. postJSON is the same call with all but the Status dropped. Nothing is retried here; that
 * is left to the caller.
 */
#include "base/webhook.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "base/telemetry.h"

namespace luma {

WebhookReply postJSONReply(const std::string& url, const std::string& body, const HTTPLimits& limits,
                           std::string_view receiver, std::string_view counted, const std::string& bearerToken) {
  Result<HTTPClientResponse> reply = sharedHTTPClient().post(url, "application/json", body, limits, bearerToken);
  // Counted before the outcome is examined, so failed sends count too, with 0 passed as the status
  // when no reply came.
  if (!counted.empty()) {
    telemetry::registry().add(telemetry::kWebhookAttempts,
                              {std::string(counted), std::string(telemetry::webhookResult(reply ? reply->status : 0))});
  }
  WebhookReply out;
  if (!reply) {
    out.status = wrap(fmt::format("failed to send {}", receiver), reply.error());
    return out;
  }
  // Filled in before the status check, so a 503 hands back its code and delay together with the
  // error.
  out.httpStatus = reply->status;
  out.retryAfter = parseRetryAfter(reply->retryAfter);
  if (reply->status < 200 || reply->status > 299)
    out.status = Error(fmt::format("{} returned non-success status: {}", receiver, reply->status));
  return out;
}

Status postJSON(const std::string& url, const std::string& body, const HTTPLimits& limits, std::string_view receiver,
                std::string_view counted) {
  return postJSONReply(url, body, limits, receiver, counted).status;
}

std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value) {
  value = trim(value, kBlanks);
  // Nine digits reach at most 999999999, so the sum below cannot overflow.
  if (value.empty() || value.size() > 9) return std::nullopt;
  int64_t seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    // "120" builds up as 1, 12, 120.
    seconds = seconds * 10 + (c - '0');
  }
  return std::chrono::seconds(seconds);
}

}  // namespace luma
