#include "base/webhook.h"

#include <gtest/gtest.h>

#include "support/http_stub.h"

namespace luma {
namespace {

// Every reply status in 200..299 is delivery; anything else names the receiver and the status;
// no reply at all names the receiver and the transport error.
TEST(WebhookTest, AnyTwoHundredIsDelivery) {
  struct Case {
    int status;
    std::string error;  // "" for success
  } cases[] = {
      {200, ""},
      {204, ""},
      {299, ""},
      {300, "heartbeat webhook returned non-success status: 300"},
      {404, "heartbeat webhook returned non-success status: 404"},
      {500, "heartbeat webhook returned non-success status: 500"},
  };
  for (const auto& tc : cases) {
    test::HTTPStub receiver([&](const test::StubRequest&) { return test::StubReply{tc.status, "ignored"}; });
    Status s = postJSON(receiver.url("/hook"), "{\"a\":1}", HTTPLimits{}, "heartbeat webhook");
    EXPECT_EQ(s.ok() ? "" : s.error().message(), tc.error) << tc.status;
    auto posts = receiver.requests();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].target, "/hook");
    EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
    EXPECT_EQ(posts[0].body, "{\"a\":1}");
  }

  Status unreachable = postJSON("http://127.0.0.1:1/hook", "{}", HTTPLimits{}, "webhook");
  ASSERT_FALSE(unreachable.ok());
  EXPECT_TRUE(
      unreachable.error().message().starts_with("failed to send webhook: Post \"http://127.0.0.1:1/[REDACTED]\": "))
      << unreachable.error().message();
}

}  // namespace
}  // namespace luma
