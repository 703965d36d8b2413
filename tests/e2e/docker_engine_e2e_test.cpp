// The container tools of the real luma binary against a real Docker engine of their own
// (tests/e2e/docker_engine.sh): deploy from a local registry, status, inspection, logs, endpoints,
// disk usage, a second deploy that replaces the first. Skipped when the engine cannot run here.
// Containers are reached only through 127.0.0.1.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "support/child.h"
#include "support/http_stub.h"
#include "support/test_support.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

// Starts a Docker engine through a script, starts the luma binary with that engine's environment,
// and drives luma over HTTP with curl. Engine turns the script's printed settings into the
// variables handed to Luma, and Luma wraps each tool call in a JSON-RPC request and unwraps the
// reply. The test deploys a container, checks it through the reading tools and directly over its
// published port, then deploys the same request again. The engine must be up before luma starts,
// because its addresses are passed in luma's environment.
const std::string kContainer = "luma-e2e-web";

// Binds to port 0 on loopback so that the kernel picks an unused port, then reads the choice back
// with getsockname. The socket is closed before returning so that the program given the number can
// bind it.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string engineScript() { return test::fixture("../e2e/docker_engine.sh"); }

// The engine and registry of one test, stopped (with the test's container) on destruction.
class Engine {
 public:
  // Runs the script's start command and reads NAME=value lines from its standard output, with
  // standard error kept apart as the failure reason. A failed start does not throw: started()
  // stays false and the test skips.
  explicit Engine(const std::string& state) : state_(state) {
    process::RunResult r = process::run({engineScript(), "start", state_}, process::deadlineAfter(180s),
                                        {.capture = process::Capture::Separate});
    started_ = r.ok();
    if (!started_) {
      // Exit code 77 is the script's own request to skip, so its message stands alone; any other
      // failure is prefixed with the run's error.
      skipReason_ = r.exitCode == 77 ? r.errorOutput : "start failed (" + r.error->message() + "): " + r.errorOutput;
      return;
    }
    size_t start = 0;
    while (start < r.output.size()) {
      size_t end = r.output.find('\n', start);
      std::string line = r.output.substr(start, end - start);
      // Only the first '=' splits the line, so A=b=c stores "b=c" under A. Lines without '=' are
      // ignored.
      size_t eq = line.find('=');
      if (eq != std::string::npos) values_[line.substr(0, eq)] = line.substr(eq + 1);
      // A last line without a newline gives npos; jumping to the output's size ends the loop,
      // where npos + 1 would wrap to 0 and start over.
      start = end == std::string::npos ? r.output.size() : end + 1;
    }
  }
  // The container is removed first, while the engine still answers. Stop runs even after a failed
  // start, since the script may have got part of the way.
  ~Engine() {
    if (started_) docker({"rm", "-f", kContainer});
    process::run({engineScript(), "stop", state_}, process::deadlineAfter(120s), {.capture = process::Capture::None});
  }

  bool started() const { return started_; }
  const std::string& skipReason() const { return skipReason_; }
  std::string value(const std::string& name) const { return values_.count(name) ? values_.at(name) : ""; }
  std::vector<std::string> env() const {
    return {"DOCKER_HOST=" + value("DOCKER_HOST"), "DOCKER_CONFIG=" + value("DOCKER_CONFIG")};
  }
  // Runs the docker client with this engine's DOCKER_HOST and DOCKER_CONFIG, so commands reach the
  // test's engine. Only standard output is captured.
  process::RunResult docker(std::vector<std::string> args) const {
    args.insert(args.begin(), "docker");
    return process::run(args, process::deadlineAfter(60s), {.capture = process::Capture::Stdout, .env = env()});
  }

 private:
  std::string state_;
  bool started_ = false;
  std::string skipReason_;
  std::map<std::string, std::string> values_;
};

process::RunResult curl(const std::vector<std::string>& args) {
  // curl's own 60 s limit is below the 70 s process deadline, so a slow request ends with curl's
  // error before the process is cut off.
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  return process::run(argv, process::deadlineAfter(70s));
}

class Luma {
 public:
  // The port and both stubs are initialised before the body runs, because the config and
  // environment written there contain their addresses.
  Luma(const test::TempDir& dir, const std::vector<std::string>& env)
      : port_(freePort()),
        receiver_([](const test::StubRequest&) {
          return test::StubReply{204, ""};
        }),
        echo_([](const test::StubRequest&) {
          return test::StubReply{200, R"({"ip":"127.0.0.1"})"};
        }) {
    std::string config =
        dir.write("config.yaml", "server:\n  id: e2e\n  name: box\nheartbeat_webhook_url: " + receiver_.url("/hb") +
                                     "\ninterval_seconds: 3600\nmcp:\n" +
                                     "  enabled: true\n  port: " + std::to_string(port_) + "\n");
    std::vector<std::string> fullEnv = env;
    fullEnv.push_back("LUMA_PUBLIC_IP_URL=" + echo_.url("/?format=json"));
    child_ = std::make_unique<test::Child>(std::vector<std::string>{LUMA_BINARY, "-config", config}, fullEnv,
                                           dir.path() + "/luma.err");
    // With -f curl also fails on HTTP error statuses, so an early error reply counts as not ready.
    // The outcome is stored because a fatal gtest assertion cannot be used in a constructor.
    ready_ = test::eventually(
        [&] {
          return curl({"-f", "http://127.0.0.1:" + std::to_string(port_) + "/mcp/health"}).ok();
        },
        10s);
  }
  // luma is asked to end and given up to 5 s while the stubs still exist; members are destroyed
  // only after this body.
  ~Luma() {
    child_->signal(SIGTERM);
    child_->wait(5s);
  }
  bool ready() const { return ready_; }

  // The JSON-RPC result of tools/call (an error fails the test and gives null).
  json::value call(const std::string& tool, const std::string& arguments) const {
    // The arguments are pasted in as raw JSON, so callers must pass a complete object, "{}" when
    // there is nothing to say.
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                       R"(","arguments":)" + arguments + "}}";
    process::RunResult r = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body,
                                 "http://127.0.0.1:" + std::to_string(port_) + "/mcp/tools"});
    EXPECT_TRUE(r.ok()) << tool;
    Result<json::value> reply = json::parse(r.output);
    EXPECT_TRUE(reply.ok()) << r.output;
    if (!reply || !reply->is_object() || !reply->as_object().contains("result")) {
      ADD_FAILURE() << tool << ": " << r.output;
      return nullptr;
    }
    return reply->at("result");
  }
  // The structured content of a successful enveloped result.
  json::value data(const std::string& tool, const std::string& arguments) const {
    json::value result = call(tool, arguments);
    if (!result.is_object() || !result.as_object().contains("structuredContent")) {
      ADD_FAILURE() << tool << ": " << json::writeTrusted(result);
      return nullptr;
    }
    EXPECT_EQ(result.at("isError"), json::value(false));
    return result.at("structuredContent");
  }

 private:
  int port_;
  test::HTTPStub receiver_;
  test::HTTPStub echo_;
  std::unique_ptr<test::Child> child_;
  bool ready_ = false;
};

std::string text(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : ""; }

// Deploys and waits for the job's end; returns its final record.
json::value deploy(const Luma& luma, const std::string& arguments) {
  json::value started = luma.data("deploy_container", arguments);
  std::string id = started.is_object() ? text(started.at("job_id")) : "";
  EXPECT_FALSE(id.empty());
  json::value job;
  // Either final status ends the polling, so a failed deploy returns promptly and the caller
  // judges it. A null reply gives an empty status and polling goes on; on time-out the last record
  // seen is returned.
  bool done = test::eventually(
      [&] {
        job = luma.data("deployment_status", R"({"job_id":")" + id + R"("})");
        std::string status = job.is_object() ? text(job.at("status")) : "";
        return status == "success" || status == "failed";
      },
      120s);
  EXPECT_TRUE(done) << json::writeTrusted(job);
  return job;
}

TEST(DockerEngineE2E, ToolsAgainstARealEngine) {
  test::TempDir dir;
  // Declared before luma so that it is destroyed after it: luma stops first, then the engine, then
  // the directory holding their files.
  Engine engine(dir.path() + "/engine");
  if (!engine.started()) GTEST_SKIP() << "no Docker engine: " << engine.skipReason();

  Luma luma(dir, engine.env());
  ASSERT_TRUE(luma.ready()) << test::readFile(dir.path() + "/luma.err");
  int webPort = freePort();
  std::string image = engine.value("REGISTRY") + "/busybox:latest";
  std::string envFile = dir.write("app.env", "SECRET=hunter2\nMODE=e2e\n");
  std::string request = R"({"image":")" + image + R"(","containerName":")" + kContainer + R"(","ports":[{"hostPort":)" +
                        std::to_string(webPort) + R"(,"containerPort":80}],"envFilePath":")" + envFile +
                        R"(","restartPolicy":"no"})";

  json::value job = deploy(luma, request);
  ASSERT_EQ(text(job.at("status")), "success") << json::writeTrusted(job);
  EXPECT_EQ(json::writeTrusted(job.at("phases_completed")), R"(["pull","rm","run"])");
  EXPECT_EQ(job.at("results").as_array().size(), 3u);
  EXPECT_GT(job.at("elapsed_seconds").to_number<double>(), 0);
  std::string page;
  // A successful deploy does not mean the web server inside is listening yet, so the page is
  // retried.
  ASSERT_TRUE(test::eventually(
      [&] {
        process::RunResult r = curl({"http://127.0.0.1:" + std::to_string(webPort) + "/"});
        page = r.output;
        return r.ok();
      },
      10s));
  EXPECT_EQ(page, "hello from luma e2e\n");

  json::value listed = luma.data("list_containers", R"({"all":"true"})");
  bool running = false;
  for (const json::value& c : listed.at("containers").as_array()) {
    running = running || (text(c.at("name")) == kContainer && text(c.at("state")) == "running");
  }
  EXPECT_TRUE(running) << json::writeTrusted(listed);

  json::value status = luma.data("container_status", R"({"container":")" + kContainer + R"("})");
  std::string inspect = text(status.at("inspect"));
  EXPECT_NE(inspect.find("\"SECRET=[REDACTED]\""), std::string::npos) << inspect;
  // MODE is no secret, yet its value must be hidden too: redaction does not depend on the
  // variable's name.
  EXPECT_NE(inspect.find("\"MODE=[REDACTED]\""), std::string::npos);
  EXPECT_EQ(inspect.find("hunter2"), std::string::npos);
  ASSERT_TRUE(status.as_object().contains("stats")) << json::writeTrusted(status);
  EXPECT_EQ(status.at("stats").as_object().size(), 5u);

  json::value logs = luma.data("container_logs", R"({"container":")" + kContainer + R"(","timestamps":"true"})");
  EXPECT_NE(text(logs.at("logs")).find("luma e2e container started"), std::string::npos) << json::writeTrusted(logs);
  EXPECT_EQ(logs.at("lines").to_number<double>(), 50);

  // The engine publishes on 127.0.0.1 only, which list_endpoints does not count as published.
  json::value endpoints = luma.call("list_endpoints", "{}");
  // This is the address the echo stub returned through LUMA_PUBLIC_IP_URL.
  EXPECT_EQ(text(endpoints.at("server_ip")), "127.0.0.1") << json::writeTrusted(endpoints);
  for (const json::value& e : endpoints.at("endpoints").as_array()) EXPECT_NE(text(e.at("container")), kContainer);

  json::value usage = luma.call("docker_disk_usage", "{}");
  ASSERT_TRUE(usage.is_object() && usage.as_object().contains("output")) << json::writeTrusted(usage);
  EXPECT_NE(text(usage.at("output")).find(kContainer), std::string::npos) << json::writeTrusted(usage);

  // A second deploy of the same name replaces the container.
  std::string firstID = engine.docker({"inspect", "--format", "{{.Id}}", kContainer}).output;
  json::value again = deploy(luma, request);
  ASSERT_EQ(text(again.at("status")), "success") << json::writeTrusted(again);
  // Results follow the phase order pull, rm, run, so index 1 is the removal.
  EXPECT_TRUE(again.at("results").at(1).at("success").as_bool());  // the old container was removed
  std::string secondID = engine.docker({"inspect", "--format", "{{.Id}}", kContainer}).output;
  // A failed inspect could give empty output, which would differ from the first ID and let the
  // next check pass.
  EXPECT_FALSE(secondID.empty());
  EXPECT_NE(firstID, secondID);
  EXPECT_TRUE(test::eventually([&] { return curl({"http://127.0.0.1:" + std::to_string(webPort) + "/"}).ok(); }, 10s));
}

}  // namespace
}  // namespace luma
