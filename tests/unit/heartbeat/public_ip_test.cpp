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

// The answer lands in endpoint URLs and heartbeats: only an address is one.
TEST(PublicIPTest, OnlyAnAddressIsAnAnswer) {
  std::string answer;
  test::HTTPStub echo([&](const test::StubRequest&) { return test::StubReply{200, answer}; });
  test::ScopedEnv env("LUMA_PUBLIC_IP_URL", echo.url("/?format=json"));
  struct Case {
    std::string ip;    // JSON text of the "ip" member
    std::string want;  // the address, or the error
  } cases[] = {
      {R"("203.0.113.7")", "203.0.113.7"},
      {R"("2001:db8::1")", "2001:db8::1"},
      {R"("::ffff:192.0.2.1")", "::ffff:192.0.2.1"},
      {R"("")", ""},
      {R"("203.0.113.7/evil")", R"(invalid IP address in response: "203.0.113.7/evil")"},
      {R"("evil.example:80@x")", R"(invalid IP address in response: "evil.example:80@x")"},
      {R"("203.0.113.7\n2024/01/01 forged")", R"(invalid IP address in response: "203.0.113.7\n2024/01/01 forged")"},
      {R"("203.0.113.7\u0000")", R"(invalid IP address in response: "203.0.113.7\x00")"},
      {R"(" 203.0.113.7")", R"(invalid IP address in response: " 203.0.113.7")"},
      {R"("203.0.113.07")", R"(invalid IP address in response: "203.0.113.07")"},
      {R"("256.1.1.1")", R"(invalid IP address in response: "256.1.1.1")"},
      {R"("fe80::1%eth0")", R"(invalid IP address in response: "fe80::1%eth0")"},
      {R"("<script>")", R"(invalid IP address in response: "<script>")"},
  };
  for (const Case& c : cases) {
    answer = R"({"ip":)" + c.ip + "}";
    Result<std::string> ip = getPublicIP();
    EXPECT_EQ(ip ? *ip : ip.error().message(), c.want) << c.ip;
  }
}

}  // namespace
}  // namespace luma
