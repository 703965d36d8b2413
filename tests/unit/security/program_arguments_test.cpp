// Shell metacharacters in every client value that reaches a host program: each value arrives as
// one argument exactly as sent (the fakes' recorded argument lists show it), or the call is
// refused before anything runs; nothing is ever interpreted by a shell.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "config/config.h"
#include "base/json.h"
#include "mcp/mcp_server.h"
#include "support/child.h"
#include "support/fake_host.h"
#include "support/http_stub.h"
#include "tools/deploy_jobs.h"

namespace luma {
namespace {

using test::FakeCall;

// The fixture sends tool calls with hostile texts through an in-process MCP server and compares
// the programs that ran, with their exact arguments, against a FakeHost's record. Each call is
// written as a JSON-RPC request, served, and parsed back into a JSON reply. The record grows
// throughout a test, so tests remember its length first and look only at what was added. A marker
// file that the texts try to create is a second check, independent of the record. The server is
// declared after the config and job manager it is built from, and config changes made inside a
// test still reach it.
class ProgramArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each hostile text tries to create this file.
    marker = host.dir.path() + "/PWNED";
    // The forms cover command separators, substitution, pipes, a line feed, breaking out of either
    // kind of quotes, redirection, and spaces made from a variable. Each holds a single %, and
    // just the first one is replaced.
    for (std::string form : {"x; touch %", "$(touch %)", "`touch %`", "a | touch %", "a && touch %", "a\ntouch %",
                             "'; touch %; '", "\"; touch %; \"", "a > %", "${IFS}touch${IFS}%"}) {
      std::string text = form;
      text.replace(text.find('%'), 1, marker);
      hostile.push_back(text);
    }
    // These cannot create the marker. They show up in the recorded arguments instead, if a value
    // were expanded, split at a space, taken for an option or dropped.
    for (const char* plain : {"*", "-rf", "--output=json", "a b", "\\", "~root", "$HOME", ""}) hostile.push_back(plain);
  }

  json::value call(const std::string& tool, const json::object& arguments) {
    json::object params{{"name", tool}, {"arguments", arguments}};
    json::object request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", params}};
    HTTPHeaders headers;
    headers.add("Host", "localhost:3000");
    // The JSON writer escapes quotes and line feeds, so the tool receives each text exactly as it
    // stands in the list.
    Result<ServerRequest> req = makeRequest("POST", "/mcp/tools", headers, json::writeTrusted(request));
    EXPECT_TRUE(req.ok());
    ServerReply res = server.serve(*req);
    Result<json::value> reply = json::parse(res.body);
    EXPECT_TRUE(reply.ok()) << res.body;
    // An unreadable body is recorded as a failure and returned as null, so the calling test
    // carries on.
    return reply ? *reply : json::value();
  }

  bool pwned() const {
    struct stat st;
    // Existence alone counts, so an empty file left by a redirection is noticed as well as one
    // made by touch.
    return ::stat(marker.c_str(), &st) == 0;
  }

  test::FakeHost host;
  test::LogCapture log;
  std::string marker;
  std::vector<std::string> hostile;
  Config config;
  DeployJobManager jobs;
  MCPServer server = MCPServer::fromConfig(config, jobs);
};

TEST_F(ProgramArguments, HostLogsPassesEachValueAsOneArgument) {
  for (const std::string& text : hostile) {
    size_t before = host.calls().size();
    // The text is also sent as the line count. It is not a number, so the tool uses 50, and the
    // text must not turn up after -n.
    call("host_logs", {{"unit", text}, {"priority", text}, {"since", text}, {"grep", text}, {"lines", text}});
    std::vector<FakeCall> calls = host.calls();
    // Exactly one program may run per request, which rules out a helper process next to
    // journalctl.
    ASSERT_EQ(calls.size(), before + 1) << text;
    std::vector<std::string> expected{"-n", "50", "--no-pager"};
    // An empty value means that the filter is left out, not that an empty argument is passed.
    // Otherwise option and value are separate elements: "a b" stays one argument after -u, and
    // "-rf" stands there as the value.
    if (!text.empty()) expected.insert(expected.end(), {"-u", text, "-p", text, "--since", text, "--grep", text});
    EXPECT_EQ(calls.back(), (FakeCall{"journalctl", expected})) << text;
  }
  EXPECT_FALSE(pwned());
}

TEST_F(ProgramArguments, LogFileSizesTakesTheDirectoryAsData) {
  // A real directory whose name is a hostile text, with one file in it: du lists exactly that file.
  for (const std::string& text : hostile) {
    // A slash cannot be part of a folder name. This skips the texts that contain the marker's path
    // and keeps those such as "*", "~root" and "$HOME", which a shell would expand.
    if (text.empty() || text.find('/') != std::string::npos) continue;
    std::string dir = host.dir.path() + "/" + text;
    host.dir.write(text + "/app.log", std::string(5000, 'x'));
    json::value reply = call("log_file_sizes", {{"path", dir}, {"limit", text}});
    const json::value& data = reply.at("result");  // this tool answers with its data itself
    // The limit is hostile too and must not disturb the listing. A count of 1 with the exact path
    // shows that the folder name was taken literally.
    ASSERT_EQ(data.at("count").as_double(), 1) << text << ": " << json::writeTrusted(reply);
    EXPECT_EQ(data.at("log_files").at(0).at("path").as_string(), dir + "/app.log");
  }
  // Hostile texts as the path itself (the paths of the marker's folder included). An empty path
  // would size every folder of / (as documented), which takes long: left out.
  for (const std::string& text : hostile) {
    if (text.empty()) continue;
    json::value reply = call("log_file_sizes", {{"path", text}});
    // A path that names no folder still has to give a result and not a protocol error.
    EXPECT_TRUE(reply.as_object().contains("result")) << text;
  }
  EXPECT_FALSE(pwned());
}

TEST_F(ProgramArguments, CommandAndPackageNamesAreRefusedBeforeAnythingRuns) {
  // An apt-get is provided so that an empty record comes from the refusal and not from a host
  // without the program.
  host.addProgram("apt-get", "echo should not run; exit 1\n");
  for (const std::string& text : hostile) {
    json::value command = call("execute_command", {{"command", text}});
    if (text.empty()) {
      EXPECT_TRUE(command.as_object().contains("error"));  // a missing command
    } else {
      // A refused command is a normal result with accepted set to false. Only a missing command is
      // a protocol error.
      EXPECT_EQ(command.at("result").at("structuredContent").at("accepted"), false) << text;
    }
    json::value package = call("install_package", {{"package", text}, {"dry_run", "true"}});
    // A refusal may take either form here. What matters is the next check: no reply may contain an
    // installation plan.
    EXPECT_TRUE(package.as_object().contains("result") || package.as_object().contains("error")) << text;
    EXPECT_EQ(json::writeTrusted(package).find("would_install"), std::string::npos) << text;
  }
  // This covers the whole loop. Not even the "which apt-get" lookup that comes before an accepted
  // installation may have run.
  EXPECT_TRUE(host.calls().empty());
  EXPECT_FALSE(pwned());
}

TEST_F(ProgramArguments, ContainerValuesReachDockerAsOneArgument) {
  for (const std::string& text : hostile) {
    if (text.empty() || text.front() == '-') continue;  // refused before anything runs
    size_t before = host.calls().size();
    call("container_status", {{"container", text}});
    call("container_logs", {{"container", text}, {"tail", text}, {"timestamps", "true"}});
    std::vector<FakeCall> calls = host.calls();
    // Drops the calls made for earlier texts, so that the indexes below start at this text's first
    // call.
    calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
    // Both tools start with docker info. The status call then adds inspect and stats, and the log
    // call adds logs, where the text appears twice: once as the value of --tail and once as the
    // container.
    std::vector<std::vector<std::string>> expected = {
        {"info"},
        {"inspect", "--type", "container", text},
        {"stats", "--no-stream", "--format", "{{.CPUPerc}}|{{.MemUsage}}|{{.MemPerc}}|{{.NetIO}}|{{.BlockIO}}", text},
        {"info"},
        {"logs", "--tail", text, "--timestamps", text}};
    ASSERT_EQ(calls.size(), expected.size()) << text;
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], (FakeCall{"docker", expected[i]})) << text;
  }
  // A leading "-" is never handed to docker as a container.
  size_t before = host.calls().size();
  call("container_status", {{"container", "--format={{.Config.Env}}"}});
  call("container_logs", {{"container", "-f"}});
  // Nothing beyond info may have run, so neither the format string nor "-f" can act as an option
  // of inspect or logs.
  for (size_t i = before; i < host.calls().size(); ++i)
    EXPECT_EQ(host.calls()[i].args, std::vector<std::string>{"info"});
  EXPECT_FALSE(pwned());
}

TEST_F(ProgramArguments, DeployPassesTheEnvFileAsOneArgument) {
  config.ContainerDeploy.AllowedImagePrefixes = {"registry.example/"};
  for (const std::string& text : hostile) {
    // The leading slash makes every text an absolute path, and the empty one becomes "/". No
    // allowed folders are configured in this test, so the path goes on to docker unchanged.
    std::string envFile = "/" + text;
    json::value started = call(
        "deploy_container", {{"image", "registry.example/app:1"}, {"containerName", "web"}, {"envFilePath", envFile}});
    ASSERT_TRUE(started.as_object().contains("result")) << json::writeTrusted(started);
    std::string id(started.at("result").at("structuredContent").at("job_id").as_string());
    // The deployment runs as a job after the reply has been sent. The record is complete only once
    // the job has ended, whether it succeeded or failed.
    ASSERT_TRUE(test::eventually(
        [&] {
          json::value status = call("deployment_status", {{"job_id", id}});
          std::string state(status.at("result").at("structuredContent").at("status").as_string());
          return state == "success" || state == "failed";
        },
        std::chrono::seconds(5)))
        << text;
    std::vector<FakeCall> calls = host.calls();
    ASSERT_FALSE(calls.empty());
    // docker run is the last step of a job, so it is the last call recorded.
    const std::vector<std::string>& run = calls.back().args;
    ASSERT_EQ(run.front(), "run") << text;
    auto flag = std::find(run.begin(), run.end(), "--env-file");
    ASSERT_NE(flag, run.end());
    // The path must be the one element directly after the flag. A split value would leave only its
    // first part here.
    EXPECT_EQ(*(flag + 1), envFile);
    // Docker passes whatever follows the image to the container as its command, so the image has
    // to be the last argument.
    EXPECT_EQ(run.back(), "registry.example/app:1");
  }
  EXPECT_FALSE(pwned());
}

// One row per hostile input that once got through: what the client sent, what it got back (a
// refusal or the value escaped), and the exact programs that ran for it (or that none did).
TEST_F(ProgramArguments, HostileInputsTable) {
  const std::string kStats = "{{.CPUPerc}}|{{.MemUsage}}|{{.MemPerc}}|{{.NetIO}}|{{.BlockIO}}";
  // Neither prefix ends in a separator, which lets the rows below test the boundary: "nginx:1.25"
  // is admitted and "nginx-evil" is not.
  config.ContainerDeploy.AllowedImagePrefixes = {"registry.example.com", "nginx"};
  std::string ipAnswer = R"({"ip":"203.0.113.7"})";
  // The stub reads ipAnswer by reference, so a row's setup can change the answer after the stub
  // has started.
  test::HTTPStub echo([&](const test::StubRequest&) { return test::StubReply{200, ipAnswer}; });
  test::ScopedEnv ipURL("LUMA_PUBLIC_IP_URL", echo.url("/?format=json"));
  std::optional<test::ScopedEnv> aptPlan;
  test::TempDir files;
  files.write("env/app.env", "A=1\n");
  // A single file whose name looks like two lines of du output, the second claiming 99G. Reading
  // that output line by line would list a file that does not exist.
  files.write("logs/x.log\n99G\tforged.log", std::string(8192, 'x'));
  // The path is resolved first because the same text serves as the allowed folder and as the
  // expected argument, and a temporary folder may be reached through a symbolic link.
  const std::string envDir = std::filesystem::canonical(files.path() + "/env").string();

  // An empty setup means nothing to prepare, and an empty ran means that no recorded program may
  // have run.
  struct Row {
    std::string label;
    std::function<void()> setup;
    std::string tool;
    json::object arguments;
    std::string replyHas;  // in the written reply (for deploys: in the finished job's status)
    std::vector<FakeCall> ran;
  };
  auto docker = [](std::vector<std::string> args) { return FakeCall{"docker", std::move(args)}; };
  auto apt = [](std::vector<std::string> args) { return FakeCall{"apt-get", std::move(args)}; };
  const FakeCall info = docker({"info"});
  // The rows run in this order on one host and one config, and what a setup changes stays in
  // force. The allowed env file folder set for the refused path, for example, still applies to the
  // next row, whose file lies inside it. A new row has to fit its place.
  const std::vector<Row> rows = {
      {"container_status inspects containers only (a secret or image of that name is not one)",
       [&] { host.reply("docker.inspect_db-password.status", "1"); },
       "container_status",
       {{"container", "db-password"}},
       "Container not found or error: exit status 1",
       {info, docker({"inspect", "--type", "container", "db-password"})}},
      {"inspect output that is no container document is withheld; the stats still come",
       [&] {
         // Just the final bracket is missing, so the text cannot be parsed but still carries an
         // environment value. The reply must show the fixed note instead of the raw text.
         host.reply("docker.inspect_web.out", "[{\"Config\":{\"Env\":[\"PASSWORD=hunter2\"]}}");  // cut short
         host.reply("docker.stats_web.out", "1%|2|3%|4|5\n");
       },
       "container_status",
       {{"container", "web"}},
       R"("inspect":"[inspect output withheld: not a container document]","stats":{"block_io":"5")",
       {info, docker({"inspect", "--type", "container", "web"}),
        docker({"stats", "--no-stream", "--format", kStats, "web"})}},
      {"an allowed image prefix matches only at a boundary",
       {},
       "deploy_container",
       {{"image", "registry.example.com.evil.net/pwn:1"}, {"containerName", "web"}},
       R"(image \"registry.example.com.evil.net/pwn:1\" does not match any allowed prefix)",
       {}},
      {"a prefix without separator admits no longer name",
       {},
       "deploy_container",
       {{"image", "nginx-evil"}, {"containerName", "web"}},
       R"(image \"nginx-evil\" does not match any allowed prefix)",
       {}},
      {"an env file outside the allowed directories",
       [&] { config.ContainerDeploy.AllowedEnvFileDirs = {envDir}; },
       "deploy_container",
       {{"image", "nginx:1.25"}, {"containerName", "web"}, {"envFilePath", envDir + "/../../../../../etc/shadow"}},
       R"(is outside container_deploy.allowed_env_file_dirs)",
       {}},
      {"the container that a deploy removed is named",
       [&] { host.reply("docker.rm_web.out", "web\n"); },
       "deploy_container",
       {{"image", "nginx:1.25"}, {"containerName", "web"}, {"envFilePath", envDir + "/app.env"}},
       R"("removed_container":"web")",
       {info, docker({"pull", "nginx:1.25"}), docker({"rm", "-f", "web"}),
        docker({"run", "-d", "--name", "web", "--restart", "unless-stopped", "--env-file", envDir + "/app.env",
                "nginx:1.25"})}},
      {"a package name that apt-get would read as a pattern",
       [&] { aptPlan.emplace("LUMA_FAKE_APT_PLAN", test::fixture("apt/htop-regex")); },
       "install_package",
       {{"package", "htop+"}, {"dry_run", "false"}},
       R"(package \"htop+\" is not an exact package name)",
       {FakeCall{"which", {"apt-get"}}, apt({"update", "-qq"}), apt({"install", "--dry-run", "-y", "htop+"})}},
      {"the real installation can remove nothing",
       {},
       "install_package",
       {{"package", "htop"}, {"dry_run", "false"}},
       R"("status":"installed")",
       {FakeCall{"which", {"apt-get"}}, apt({"update", "-qq"}), apt({"install", "--dry-run", "-y", "htop"}),
        apt({"install", "-y", "--no-upgrade", "--no-remove", "htop"})}},
      {"a public IP answer that is no address is not used",
       [&] {
         // The answer is valid JSON, but its value is a host with a path and no IP address. The
         // tool must fall back to localhost instead of building endpoints from it.
         ipAnswer = R"({"ip":"evil.example/x?"})";
         host.reply("docker.ps.out", "web|0.0.0.0:8080->80/tcp\n");
       },
       "list_endpoints",
       {},
       R"("server_ip":"localhost")",
       {info, docker({"ps", "--format", "{{.Names}}|{{.Ports}}"})}},
      {"a file name with a line feed is one row, escaped",
       {},
       "log_file_sizes",
       {{"path", files.path() + "/logs"}},
       R"("count":1,"log_files":[{"path":")" + files.path() + R"(/logs/x.log\\n99G\\tforged.log","size":)",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The package plan is the one setting that is undone between rows, so the plain "htop" row
    // does not inherit the plan for "htop+".
    aptPlan.reset();
    // Calling an empty std::function throws, hence the test.
    if (row.setup) row.setup();
    // Taken after the setup, so that only calls caused by the request are compared.
    size_t before = host.calls().size();
    json::value reply = call(row.tool, row.arguments);
    // A refused call may lack the result or its structured part. The pointer is then null and the
    // reply is compared as it is.
    const json::value* started = reply.as_object().contains("result")
                                     ? reply.at("result").as_object().if_contains("structuredContent")
                                     : nullptr;
    if (row.tool == "deploy_container" && started && started->as_object().contains("job_id")) {
      // The id must be copied here, because started points into reply and the polling below
      // overwrites reply.
      std::string id(started->at("job_id").as_string());
      ASSERT_TRUE(test::eventually(
          [&] {
            // The last status read replaces the first answer, so the expected text is looked up in
            // the finished job.
            reply = call("deployment_status", {{"job_id", id}});
            std::string state(reply.at("result").at("structuredContent").at("status").as_string());
            return state == "success" || state == "failed";
          },
          std::chrono::seconds(5)));
    }
    EXPECT_NE(json::writeTrusted(reply).find(row.replyHas), std::string::npos) << json::writeTrusted(reply);
    std::vector<FakeCall> calls = host.calls();
    // The comparison covers order, number and every argument, so one extra program fails the row.
    EXPECT_EQ(std::vector<FakeCall>(calls.begin() + static_cast<long>(before), calls.end()), row.ran);
  }
}

}  // namespace
}  // namespace luma
