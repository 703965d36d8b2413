// The real luma binary with mcp.tls set: the start-up refusals, HTTPS health and tools/call
// verified against a certificate authority made for the test, plain HTTP refused on the port,
// and SIGHUP swapping the certificate for new connections (or keeping it when the new pair is
// broken).
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/luma_process.h"
#include "support/child.h"
#include "support/http_stub.h"
#include "support/test_support.h"
#include "support/tls_support.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

// Drives the real binary as a child process through its config file, its signals and its stderr
// log. configText builds the config both tests share; its tls argument is pasted in verbatim under
// the tls key, so callers must pass whole lines indented by four spaces and ending in a newline.
// The first test runs configs that must end the process at start-up, while the second keeps one
// process alive through two reloads, where every step depends on the certificate state the step
// before it left behind.
std::string configText(const std::string& receiver, int port, const std::string& tls) {
  return "server:\n  id: e2e\n  name: box\nheartbeat_webhook_url: " + receiver +
         "\ninterval_seconds: 3600\nmcp:\n  enabled: true\n  port: " + std::to_string(port) +
         "\n  api_key: e2e-key\n  tls:\n" + tls;
}

TEST(TLSE2E, RefusesToStartWithAPairThatCannotServe) {
  test::TestPKI pki;
  auto a = pki.issue("a", "A1");
  auto b = pki.issue("b", "B2");
  test::TempDir dir;
  // No file is created at this path, so opening it fails with the "no such file" text expected
  // below.
  const std::string missing = dir.path() + "/missing.pem";
  struct Case {
    std::string tls;
    std::string want;
  } cases[] = {
      {"    cert_file: " + a.cert + "\n", "mcp.tls.cert_file is set but mcp.tls.key_file is not"},
      {"    cert_file: " + a.cert + "\n    key_file: " + missing + "\n",
       "mcp.tls.key_file " + missing + ": open " + missing + ": no such file or directory"},
      {"    cert_file: " + a.cert + "\n    key_file: " + b.key + "\n",
       "mcp.tls.key_file " + b.key + ": does not match the certificate in " + a.cert},
      {"    cert_file: " + a.cert + "\n    key_file: " + a.key + "\n    min_version: \"1.1\"\n",
       "mcp.tls.min_version \"1.1\": must be \"1.2\" or \"1.3\""},
  };
  // Every case rewrites the same config.yaml and takes a new port; the previous child has already
  // exited by then, because the wait below is asserted.
  for (const Case& c : cases) {
    std::string config = dir.write("config.yaml", configText("http://127.0.0.1:9/hb", stress::freePort(), c.tls));
    test::Child luma({LUMA_BINARY, "-config", config}, {"LUMA_PUBLIC_IP_URL=http://127.0.0.1:9/"}, dir.path() + "/err");
    auto status = luma.wait(5s);
    ASSERT_TRUE(status.has_value()) << c.want;
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED comes first and a death
    // by signal fails the case.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << c.want;
    std::string err = test::readFile(dir.path() + "/err");
    EXPECT_NE(err.find("Failed to set up TLS: " + c.want), std::string::npos) << err;
    EXPECT_EQ(err.find("Starting LUMA"), std::string::npos) << err;  // refused before anything runs
  }
}

TEST(TLSE2E, ServesHTTPSAndSwapsTheCertificateOnHangup) {
  test::TestPKI pki;
  auto a = pki.issue("a", "A1");
  auto b = pki.issue("b", "B2");
  test::TempDir dir;
  // The config names these copies, not the issued files, so a renewal can replace their contents
  // while the configured paths stay the same.
  std::string cert = dir.write("tls/fullchain.pem", test::readFile(a.cert));
  std::string key = dir.write("tls/privkey.pem", test::readFile(a.key));
  test::HTTPStub echo([](const test::StubRequest&) { return test::StubReply{200, "{\"ip\":\"192.0.2.1\"}"}; });
  test::HTTPStub receiver([](const test::StubRequest&) { return test::StubReply{204, ""}; });
  int port = stress::freePort();
  std::string config = dir.write(
      "config.yaml", configText(receiver.url("/hb"), port, "    cert_file: " + cert + "\n    key_file: " + key + "\n"));
  test::Child luma({LUMA_BINARY, "-config", config}, {"LUMA_PUBLIC_IP_URL=" + echo.url("/?format=json")},
                   dir.path() + "/err");
  // One authority issued both pairs, so the same trust options verify A1 now and B2 after the
  // swap.
  const test::TLSClientOptions trust{.caFile = pki.caFile()};
  ASSERT_TRUE(test::eventually([&] { return test::TLSClient(port, trust).ok(); }, 5s))
      << test::readFile(dir.path() + "/err");

  // Kept open through the first reload, to show later that a swap does not cut an established
  // connection.
  test::TLSClient first(port, trust);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.serial(), "A1");
  auto health = first.exchange(test::httpGet("/mcp/health"));
  ASSERT_TRUE(health);
  EXPECT_TRUE(health->starts_with("HTTP/1.1 200 OK\r\n")) << *health;
  EXPECT_NE(health->find("\"status\":\"healthy\""), std::string::npos) << *health;
  auto call =
      first.exchange(stress::postRequest("/mcp/tools", stress::toolCall(7, "list_commands"), "X-API-Key: e2e-key\r\n"));
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->starts_with("HTTP/1.1 200 OK\r\n")) << *call;
  EXPECT_NE(call->find("{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":"), std::string::npos) << *call;

  {
    stress::Client plain(port);  // plain HTTP: a 400 in clear, then the close
    auto r = plain.exchange(stress::getRequest("/mcp/health"), 2s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    // The same socket gets no second reply, which shows the close after the 400.
    EXPECT_FALSE(plain.exchange(stress::getRequest("/mcp/health"), 2s));
  }

  // A renewal in place, then the signal a deploy hook sends.
  dir.write("tls/fullchain.pem", test::readFile(b.cert));
  // Between the two writes the files hold B's certificate with A's key, so the signal must wait
  // until both are in place.
  dir.write("tls/privkey.pem", test::readFile(b.key));
  luma.signal(SIGHUP);
  // Each poll opens a new connection, since the reload runs asynchronously and an open connection
  // keeps the certificate of its handshake.
  ASSERT_TRUE(test::eventually([&] { return test::TLSClient(port, trust).serial() == "B2"; }, 5s));
  auto again = first.exchange(test::httpGet("/mcp/health"));  // the open connection carries on
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->starts_with("HTTP/1.1 200 OK\r\n"));

  // A broken pair is logged and the one in force stays.
  dir.write("tls/fullchain.pem", "-----BEGIN CERTIFICATE-----\ntruncated\n");
  luma.signal(SIGHUP);
  const std::string failed = "TLS reload failed, keeping the previous certificate: mcp.tls.cert_file " + cert +
                             ": no certificate found (not PEM?)\n";
  // Waiting for this line proves the reload was tried; without it, the B2 check below could pass
  // before the signal was handled.
  ASSERT_TRUE(
      test::eventually([&] { return test::readFile(dir.path() + "/err").find(failed) != std::string::npos; }, 5s))
      << test::readFile(dir.path() + "/err");
  test::TLSClient later(port, trust);
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ(later.serial(), "B2");

  // Stopped before the log is read, so the log holds the whole run, from the A1 start line to the
  // B2 reload.
  EXPECT_TRUE(test::stopsCleanly(luma, 5s));
  std::string log = test::readFile(dir.path() + "/err");
  EXPECT_NE(log.find("MCP server speaks HTTPS only; certificate: subject CN=localhost, serial A1, expires "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("TLS certificate reloaded: subject CN=localhost, serial B2, expires "), std::string::npos) << log;
}

}  // namespace
}  // namespace luma
