// Alert delivery with retries against a local receiver: which replies are retried, the delays
// named in the log (waits shrunk a thousandfold), identical bodies, giving up, and the stop.
#include "monitoring/alert_delivery.h"

#include <gtest/gtest.h>

#include "base/telemetry.h"
#include "support/child.h"
#include "support/http_stub.h"
#include "support/test_support.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

RetryTiming fastTiming() {
  RetryTiming t;
  t.waitScale = 0.001;  // 2 s -> 2 ms; the log still says 2s
  return t;
}

// The delivery's own lines, in order.
std::vector<std::string> deliveryLines(const test::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& l : logs.lines())
    if (l.starts_with("Alert webhook") || l.starts_with("Webhook sent") || l.starts_with("Failed to send"))
      out.push_back(l);
  return out;
}

TEST(AlertDeliveryConcurrency, ReceiverThatRecoversGetsTheSameBodyThreeTimes) {
  std::atomic<int> seen{0};
  test::HTTPStub receiver([&](const test::StubRequest&) { return test::StubReply{++seen <= 2 ? 503 : 200, ""}; });
  test::LogCapture logs;
  double sentBefore = telemetry::registry().value(telemetry::kAlerts, {"cpu_usage", "sent"});
  {
    AlertSender sender(3, fastTiming());
    sender.send("cpu_usage", receiver.url("/alert"), "{\"metric_name\":\"cpu_usage\"}");
    ASSERT_TRUE(test::eventually([&] { return receiver.requests().size() >= 3 && sender.pending() == 0; }, 5s));
  }
  auto posts = receiver.requests();
  ASSERT_EQ(posts.size(), 3u);
  for (const auto& p : posts) EXPECT_EQ(p.body, "{\"metric_name\":\"cpu_usage\"}");
  EXPECT_EQ(deliveryLines(logs),
            (std::vector<std::string>{
                "Alert webhook attempt 1/4 failed: webhook returned non-success status: 503; retrying in 2s",
                "Alert webhook attempt 2/4 failed: webhook returned non-success status: 503; retrying in 10s",
                "Webhook sent successfully for cpu_usage alert (attempt 3/4)",
            }));
  EXPECT_EQ(telemetry::registry().value(telemetry::kAlerts, {"cpu_usage", "sent"}), sentBefore + 1);
}

TEST(AlertDelivery, WhatIsRetriedAndHowLong) {
  struct Case {
    const char* name;
    int64_t retries;
    int status;  // every reply; 0: nothing listens
    std::string extraHeaders;
    size_t posts;
    std::vector<std::string> lines;  // "{}" stands for the error text of the case
  } cases[] = {
      {"404 is final", 3, 404, "", 1, {"Failed to send webhook for m: webhook returned non-success status: 404"}},
      {"301 is final", 3, 301, "", 1, {"Failed to send webhook for m: webhook returned non-success status: 301"}},
      {"no retries", 0, 500, "", 1, {"Failed to send webhook for m: webhook returned non-success status: 500"}},
      {"5xx until given up",
       2,
       500,
       "",
       3,
       {"Alert webhook attempt 1/3 failed: webhook returned non-success status: 500; retrying in 2s",
        "Alert webhook attempt 2/3 failed: webhook returned non-success status: 500; retrying in 10s",
        "Failed to send webhook for m after 3 attempts: webhook returned non-success status: 500"}},
      {"backoff's last step repeats",
       4,
       502,
       "",
       5,
       {"Alert webhook attempt 1/5 failed: webhook returned non-success status: 502; retrying in 2s",
        "Alert webhook attempt 2/5 failed: webhook returned non-success status: 502; retrying in 10s",
        "Alert webhook attempt 3/5 failed: webhook returned non-success status: 502; retrying in 30s",
        "Alert webhook attempt 4/5 failed: webhook returned non-success status: 502; retrying in 30s",
        "Failed to send webhook for m after 5 attempts: webhook returned non-success status: 502"}},
      {"429 with Retry-After honoured",
       1,
       429,
       "Retry-After: 7\r\n",
       2,
       {"Alert webhook attempt 1/2 failed: webhook returned non-success status: 429; retrying in 7s",
        "Failed to send webhook for m after 2 attempts: webhook returned non-success status: 429"}},
      {"Retry-After of 60 s honoured",
       1,
       503,
       "Retry-After: 60\r\n",
       2,
       {"Alert webhook attempt 1/2 failed: webhook returned non-success status: 503; retrying in 1m0s",
        "Failed to send webhook for m after 2 attempts: webhook returned non-success status: 503"}},
      {"Retry-After shorter than the step: the step",
       2,
       429,
       "Retry-After: 0\r\n",
       3,
       {"Alert webhook attempt 1/3 failed: webhook returned non-success status: 429; retrying in 2s",
        "Alert webhook attempt 2/3 failed: webhook returned non-success status: 429; retrying in 10s",
        "Failed to send webhook for m after 3 attempts: webhook returned non-success status: 429"}},
      {"Retry-After above 60 s or a date: backoff",
       2,
       503,
       "Retry-After: 61\r\n",
       3,
       {"Alert webhook attempt 1/3 failed: webhook returned non-success status: 503; retrying in 2s",
        "Alert webhook attempt 2/3 failed: webhook returned non-success status: 503; retrying in 10s",
        "Failed to send webhook for m after 3 attempts: webhook returned non-success status: 503"}},
      {"no reply at all",
       1,
       0,
       "",
       0,
       {"Alert webhook attempt 1/2 failed: failed to send webhook: Post \"http://127.0.0.1:1/[REDACTED]\": ",
        "Failed to send webhook for m after 2 attempts: failed to send webhook: Post "
        "\"http://127.0.0.1:1/[REDACTED]\": "}},
  };
  for (const auto& tc : cases) {
    test::HTTPStub receiver([&](const test::StubRequest&) {
      return test::StubReply{tc.status, "", "text/plain", tc.extraHeaders};
    });
    std::string url = tc.status == 0 ? "http://127.0.0.1:1/alert" : receiver.url("/alert");
    test::LogCapture logs;
    {
      AlertSender sender(tc.retries, fastTiming());
      sender.send("m", url, "{}");
      ASSERT_TRUE(test::eventually([&] { return sender.pending() == 0; }, 5s)) << tc.name;
    }
    EXPECT_EQ(receiver.requests().size(), tc.posts) << tc.name;
    std::vector<std::string> lines = deliveryLines(logs);
    ASSERT_EQ(lines.size(), tc.lines.size()) << tc.name;
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_TRUE(lines[i].starts_with(tc.lines[i])) << tc.name << ": " << lines[i];
  }
}

// A receiver URL's password, path token and query token never reach the log, at any attempt.
TEST(AlertDelivery, FailureLinesHideTheURLsCredentials) {
  test::LogCapture logs;
  {
    AlertSender sender(1, fastTiming());
    sender.send("m", "http://u:pw0rd@127.0.0.1:1/path/SECRET?token=T0KEN", "{}");
    ASSERT_TRUE(test::eventually([&] { return sender.pending() == 0; }, 5s));
  }
  std::vector<std::string> lines = deliveryLines(logs);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(
      lines[1].starts_with("Failed to send webhook for m after 2 attempts: failed to send webhook: Post "
                           "\"http://[REDACTED]@127.0.0.1:1/[REDACTED]\": "))
      << lines[1];
  for (const std::string& line : logs.lines())
    for (const char* secret : {"pw0rd", "SECRET", "T0KEN"}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// The stop drops what waits, says how many, and nothing is posted or retried afterwards.
TEST(AlertDeliveryConcurrency, StopDropsPendingRetries) {
  test::HTTPStub receiver([](const test::StubRequest&) { return test::StubReply{503, ""}; });
  AlertSender sender(3);  // real delays: the retries stay pending
  sender.send("cpu_usage", receiver.url("/alert"), "{}");
  sender.send("memory_usage", receiver.url("/alert"), "{}");
  EXPECT_EQ(sender.pending(), 2u);
  EXPECT_EQ(telemetry::registry().value(telemetry::kAlertRetriesPending), 2);
  EXPECT_EQ(sender.dropPending(), 2u);
  EXPECT_EQ(sender.pending(), 0u);
  test::LogCapture logs;
  sender.send("disk_usage", receiver.url("/alert"), "{}");  // a cycle still running at the stop
  EXPECT_EQ(sender.pending(), 0u);
  EXPECT_EQ(receiver.requests().size(), 3u);
  EXPECT_EQ(
      deliveryLines(logs),
      std::vector<std::string>{"Failed to send webhook for disk_usage: webhook returned non-success status: 503"});
}

TEST(AlertDelivery, RetryAfterForms) {
  struct Case {
    std::string value;
    std::optional<std::chrono::seconds> seconds;
  } cases[] = {{"5", 5s},
               {" 0 ", 0s},
               {"120", 120s},
               {"", std::nullopt},
               {"-1", std::nullopt},
               {"1.5", std::nullopt},
               {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
               {"9999999999", std::nullopt}};
  for (const auto& tc : cases) EXPECT_EQ(parseRetryAfter(tc.value), tc.seconds) << tc.value;
}

}  // namespace
}  // namespace luma
