// Shell metacharacters in every client value that reaches a host program: each value arrives as
// one argument exactly as sent (the fakes' recorded argument lists show it), or the call is
// refused before anything runs; nothing is ever interpreted by a shell.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/config.h"
#include "base/json.h"
#include "mcp/mcp_server.h"
#include "support/fake_host.h"
#include "tools/deploy_jobs.h"

namespace luma {
namespace {

using test::FakeCall;

class ProgramArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each hostile text tries to create this file.
    marker = host.dir.path() + "/PWNED";
    for (std::string form : {"x; touch %", "$(touch %)", "`touch %`", "a | touch %", "a && touch %",
                                    "a\ntouch %", "'; touch %; '", "\"; touch %; \"", "a > %", "${IFS}touch${IFS}%"}) {
      std::string text = form;
      text.replace(text.find('%'), 1, marker);
      hostile.push_back(text);
    }
    for (const char* plain : {"*", "-rf", "--output=json", "a b", "\\", "~root", "$HOME", ""}) hostile.push_back(plain);
  }

  json::value call(const std::string& tool, const json::object& arguments) {
    json::object params{{"name", tool}, {"arguments", arguments}};
    json::object request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", params}};
    HttpHeaders headers;
    headers.add("Host", "localhost:3000");
    Result<HttpRequest> req = makeRequest("POST", "/mcp/tools", headers, json::writeTrusted(request));
    EXPECT_TRUE(req.ok());
    HttpResponse res = server.serve(*req);
    Result<json::value> reply = json::parse(res.body);
    EXPECT_TRUE(reply.ok()) << res.body;
    return reply ? *reply : json::value();
  }

  bool pwned() const {
    struct stat st;
    return ::stat(marker.c_str(), &st) == 0;
  }

  test::FakeHost host;
  test::LogCapture log;
  std::string marker;
  std::vector<std::string> hostile;
  Config config;
  DeployJobManager jobs;
  MCPServer server = NewMCPServer(config, jobs);
};

TEST_F(ProgramArguments, HostLogsPassesEachValueAsOneArgument) {
  for (const std::string& text : hostile) {
    size_t before = host.calls().size();
    call("host_logs", {{"unit", text}, {"priority", text}, {"since", text}, {"grep", text}, {"lines", text}});
    std::vector<FakeCall> calls = host.calls();
    ASSERT_EQ(calls.size(), before + 1) << text;
    std::vector<std::string> expected{"-n", "50", "--no-pager"};
    if (!text.empty()) expected.insert(expected.end(), {"-u", text, "-p", text, "--since", text, "--grep", text});
    EXPECT_EQ(calls.back(), (FakeCall{"journalctl", expected})) << text;
  }
  EXPECT_FALSE(pwned());
}

TEST_F(ProgramArguments, LogFileSizesTakesTheDirectoryAsData) {
  // A real directory whose name is a hostile text, with one file in it: du lists exactly that file.
  for (const std::string& text : hostile) {
    if (text.empty() || text.find('/') != std::string::npos) continue;
    std::string dir = host.dir.path() + "/" + text;
    host.dir.write(text + "/app.log", std::string(5000, 'x'));
    json::value reply = call("log_file_sizes", {{"path", dir}, {"limit", text}});
    const json::value& data = reply.at("result");  // this tool answers with its data itself
    ASSERT_EQ(data.at("count").as_double(), 1) << text << ": " << json::writeTrusted(reply);
    EXPECT_EQ(data.at("log_files").at(0).at("path").as_string(), dir + "/app.log");
  }
  // Hostile texts as the path itself (the paths of the marker's folder included). An empty path
  // would size every folder of / (as documented), which takes long: left out.
  for (const std::string& text : hostile) {
    if (text.empty()) continue;
    json::value reply = call("log_file_sizes", {{"path", text}});
    EXPECT_TRUE(reply.as_object().contains("result")) << text;
  }
  EXPECT_FALSE(pwned());
}

TEST_F(ProgramArguments, CommandAndPackageNamesAreRefusedBeforeAnythingRuns) {
  host.addProgram("apt-get", "echo should not run; exit 1\n");
  for (const std::string& text : hostile) {
    json::value command = call("execute_command", {{"command", text}});
    if (text.empty()) {
      EXPECT_TRUE(command.as_object().contains("error"));  // a missing command
    } else {
      EXPECT_EQ(command.at("result").at("structuredContent").at("accepted"), false) << text;
    }
    json::value package = call("install_package", {{"package", text}, {"dry_run", "true"}});
    EXPECT_TRUE(package.as_object().contains("result") || package.as_object().contains("error")) << text;
    EXPECT_EQ(json::writeTrusted(package).find("would_install"), std::string::npos) << text;
  }
  EXPECT_TRUE(host.calls().empty());
  EXPECT_FALSE(pwned());
}

}  // namespace
}  // namespace luma
