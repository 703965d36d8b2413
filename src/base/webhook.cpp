#include "base/webhook.h"

#include <fmt/format.h>

#include "base/telemetry.h"

namespace luma {

Status postJSON(const std::string& url, const std::string& body, const HTTPLimits& limits,
                std::string_view receiver, std::string_view counted) {
  Result<HTTPClientResponse> reply = sharedHTTPClient().post(url, "application/json", body, limits);
  if (!counted.empty()) {
    telemetry::registry().add(telemetry::kWebhookAttempts,
                              {std::string(counted), std::string(telemetry::webhookResult(reply ? reply->status : 0))});
  }
  if (!reply) return wrap(fmt::format("failed to send {}", receiver), reply.error());
  if (reply->status < 200 || reply->status > 299)
    return Error(fmt::format("{} returned non-success status: {}", receiver, reply->status));
  return {};
}

}  // namespace luma
