#include "heartbeat/heartbeat.h"

#include <regex>

#include <gtest/gtest.h>

#include "config/build_info.h"
#include "support/http_stub.h"
#include "support/test_support.h"

namespace luma {
namespace {

using test::HTTPStub;
using test::StubReply;
using test::StubRequest;

// A local echo service and receiver; the echo's answer and the receiver's status can be changed.
struct HeartbeatRig {
  std::string ip = "203.0.113.7";
  int echoStatus = 200;
  std::string echoBody;  // overrides the {"ip": ...} body when set
  int receiverStatus = 204;

  HTTPStub echo{[this](const StubRequest&) {
    return StubReply{echoStatus, echoBody.empty() ? "{\"ip\":\"" + ip + "\",\"other\":1}" : echoBody};
  }};
  HTTPStub receiver{[this](const StubRequest&) { return StubReply{receiverStatus, ""}; }};
  test::ScopedEnv env{"LUMA_PUBLIC_IP_URL", echo.url("/?format=json")};
  Config config;
  std::string health = "OK";
  std::string lastIP;

  HeartbeatRig() {
    config.Server.ID = "srv-1";
    config.HeartbeatWebhookURL = receiver.url("/beat");
  }
  Status beat() {
    return performHeartbeat(config, lastIP, [this] { return health; });
  }
  std::string lastBody() const { return receiver.requests().back().body; }
};

// The posted body with its timestamp replaced, so it can be compared byte for byte.
std::string withoutTimestamp(const std::string& body) {
  static const std::regex ts(R"("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z")");
  return std::regex_replace(body, ts, "\"timestamp\":\"T\"");
}

// The build's own version, which the payload and the log line carry.
std::string versionMember() { return std::string("\"version\":\"") + build::version + "\","; }

std::string commitMember() {
  return std::string(build::commit).empty() ? "" : std::string("\"commit\":\"") + build::commit + "\",";
}

TEST(HeartbeatTest, FirstChangedAndUnchangedBeats) {
  HeartbeatRig rig;
  test::LogCapture logs;

  ASSERT_TRUE(rig.beat().ok());
  EXPECT_EQ(rig.lastIP, "203.0.113.7");
  EXPECT_EQ(withoutTimestamp(rig.lastBody()),
            "{\"server_id\":\"srv-1\",\"server_name\":\"\",\"timestamp\":\"T\"," + versionMember() +
                "\"channel\":\"staging\"," + commitMember() +
                "\"current_ip\":\"203.0.113.7\",\"ip_changed\":true,\"health_status\":\"OK\"}");
  auto req = rig.receiver.requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/beat");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(rig.echo.requests().back().target, "/?format=json");
  EXPECT_TRUE(logs.contains("First run - storing IP address: 203.0.113.7"));
  EXPECT_TRUE(logs.contains(std::string("Heartbeat sent successfully - Version: ") + build::version +
                            ", Channel: staging, Health: OK"));

  rig.ip = "198.51.100.1";
  rig.config.Server.Name = "web <1>";
  ASSERT_TRUE(rig.beat().ok());
  EXPECT_EQ(withoutTimestamp(rig.lastBody()),
            "{\"server_id\":\"srv-1\",\"server_name\":\"web \\u003c1\\u003e\",\"timestamp\":\"T\"," + versionMember() +
                "\"channel\":\"staging\"," + commitMember() +
                "\"current_ip\":\"198.51.100.1\",\"ip_changed\":true,\"previous_ip\":\"203.0.113.7\","
                "\"health_status\":\"OK\"}");
  EXPECT_TRUE(logs.contains("IP address changed: 203.0.113.7 -> 198.51.100.1"));

  size_t linesBefore = logs.lines().size();
  ASSERT_TRUE(rig.beat().ok());
  EXPECT_NE(rig.lastBody().find("\"ip_changed\":false,\"health_status\""), std::string::npos);
  EXPECT_EQ(rig.lastBody().find("previous_ip"), std::string::npos);
  EXPECT_EQ(logs.lines().size(), linesBefore + 2);  // the "Performing" and the success line only
}

TEST(HeartbeatTest, UndeliveredBeatKeepsLastIP) {
  for (int status : {404, 500}) {
    HeartbeatRig rig;
    rig.receiverStatus = status;
    Status s = rig.beat();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(),
              "failed to send heartbeat: heartbeat webhook returned non-success status: " + std::to_string(status));
    EXPECT_EQ(rig.lastIP, "");
    // The next delivered beat is again a first run.
    rig.receiverStatus = 200;
    ASSERT_TRUE(rig.beat().ok());
    EXPECT_NE(rig.lastBody().find("\"ip_changed\":true"), std::string::npos);
    EXPECT_EQ(rig.lastIP, "203.0.113.7");
    // A change that fails to deliver is reported again on the next beat.
    rig.ip = "192.0.2.9";
    rig.receiverStatus = 500;
    EXPECT_FALSE(rig.beat().ok());
    EXPECT_EQ(rig.lastIP, "203.0.113.7");
    rig.receiverStatus = 204;
    ASSERT_TRUE(rig.beat().ok());
    EXPECT_NE(rig.lastBody().find("\"previous_ip\":\"203.0.113.7\""), std::string::npos);
  }
}

TEST(HeartbeatTest, EchoFailuresPostNothing) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // prefix
  } cases[] = {
      {201, "", "failed to get public IP: IP service returned status: 201"},
      {204, "", "failed to get public IP: IP service returned status: 204"},
      {200, "not json", "failed to get public IP: failed to parse IP response: "},
      {200, "[1]", "failed to get public IP: failed to parse IP response: "},
      {200, "{\"ip\": 5}", "failed to get public IP: failed to parse IP response: "},
  };
  for (const auto& tc : cases) {
    HeartbeatRig rig;
    rig.echoStatus = tc.status;
    rig.echoBody = tc.body.empty() ? " " : tc.body;
    Status s = rig.beat();
    ASSERT_FALSE(s.ok()) << tc.body;
    EXPECT_TRUE(s.error().message().starts_with(tc.error)) << s.error().message();
    EXPECT_TRUE(rig.receiver.requests().empty());
  }
}

TEST(HeartbeatTest, UnreachableEchoWrapsTwice) {
  HeartbeatRig rig;
  test::ScopedEnv env("LUMA_PUBLIC_IP_URL", "http://127.0.0.1:1/?format=json");
  Status s = rig.beat();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().message().starts_with(
      "failed to get public IP: failed to get public IP: Get \"http://127.0.0.1:1/?format=json\": "))
      << s.error().message();
}

// The webhook URL's password, path token and query token are in neither the error (which the
// service logs) nor any line logged on the way.
TEST(HeartbeatTest, FailedPostHidesTheURLsCredentials) {
  HeartbeatRig rig;
  rig.config.HeartbeatWebhookURL = "http://u:pw0rd@127.0.0.1:1/path/SECRET?token=T0KEN";
  test::LogCapture logs;
  Status s = rig.beat();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(
      s.error().message().starts_with("failed to send heartbeat: failed to send heartbeat webhook: Post "
                                      "\"http://[REDACTED]@127.0.0.1:1/[REDACTED]\": "))
      << s.error().message();
  std::vector<std::string> lines = logs.lines();
  lines.push_back(s.error().message());
  for (const std::string& line : lines)
    for (const char* secret : {"pw0rd", "SECRET", "T0KEN"}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST(HeartbeatTest, EchoWithoutIPGivesEmptyAddress) {
  HeartbeatRig rig;
  rig.echoBody = "{\"IP_other\":\"x\"}";
  ASSERT_TRUE(rig.beat().ok());
  EXPECT_NE(rig.lastBody().find("\"current_ip\":\"\",\"ip_changed\":true"), std::string::npos);
  EXPECT_EQ(rig.lastIP, "");
  // Keys match without regard to case.
  rig.echoBody = "{\"IP\":\"10.0.0.1\"}";
  ASSERT_TRUE(rig.beat().ok());
  EXPECT_EQ(rig.lastIP, "10.0.0.1");
}

TEST(HeartbeatTest, MissingWebhookURL) {
  HeartbeatPayload p;
  Status s = sendHeartbeatWebhook("", p);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "heartbeat webhook URL not configured");
}

}  // namespace
}  // namespace luma
