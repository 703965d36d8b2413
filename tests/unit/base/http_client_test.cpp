#include "base/http_client.h"

#include <string>

#include <gtest/gtest.h>

#include "support/http_stub.h"

namespace luma {
namespace {

// A reply body over the limit fails with a kind of its own, so callers need not read the text.
TEST(HTTPClientTest, BodyOverLimitIsTooLarge) {
  test::HTTPStub stub([](const test::StubRequest&) { return test::StubReply{200, std::string(64, 'x')}; });
  HTTPLimits limits;
  limits.maxBodyBytes = 16;
  Result<HTTPClientResponse> over = sharedHTTPClient().get(stub.url("/"), limits);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "response body too large");
  EXPECT_EQ(over.error().kind(), ErrorKind::TooLarge);

  limits.maxBodyBytes = 64;
  Result<HTTPClientResponse> within = sharedHTTPClient().get(stub.url("/"), limits);
  ASSERT_TRUE(within.ok()) << within.error().message();
  EXPECT_EQ(within->body, std::string(64, 'x'));

  Result<HTTPClientResponse> refused = sharedHTTPClient().get("http://127.0.0.1:1/", limits);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Other) << refused.error().message();
}

}  // namespace
}  // namespace luma
