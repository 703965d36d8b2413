// Posting a JSON document to a webhook through the shared HTTP client. Any 2xx reply is
// delivery; the reply body is not read. Thread-safe, as the client is.
#pragma once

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
Status postJSON(const std::string& url, const std::string& body, const HTTPLimits& limits,
                std::string_view receiver, std::string_view counted = {});

}  // namespace luma
