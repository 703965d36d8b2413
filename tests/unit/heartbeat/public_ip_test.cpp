#include "heartbeat/public_ip.h"

#include <string>

#include <gtest/gtest.h>

#include "support/http_stub.h"
#include "support/test_support.h"

namespace luma {
namespace {

// An echo reply over the body limit is a read failure, told apart from a transport failure by
// the error's kind; either way the text says which.
TEST(PublicIPTest, OversizedReplyIsAReadFailure) {
  test::HTTPStub echo([](const test::StubRequest&) {
    return test::StubReply{200, "{\"ip\":\"203.0.113.7\",\"padding\":\"" + std::string(64, 'x') + "\"}"};
  });
  test::ScopedEnv env("LUMA_PUBLIC_IP_URL", echo.url("/?format=json"));
  HTTPLimits limits;
  limits.maxBodyBytes = 32;
  Result<std::string> ip = getPublicIP(limits);
  ASSERT_FALSE(ip.ok());
  EXPECT_EQ(ip.error().message(), "failed to read response: response body too large");
  EXPECT_EQ(ip.error().kind(), ErrorKind::TooLarge);

  limits.maxBodyBytes = 4096;
  ip = getPublicIP(limits);
  ASSERT_TRUE(ip.ok()) << ip.error().message();
  EXPECT_EQ(*ip, "203.0.113.7");
}

}  // namespace
}  // namespace luma
