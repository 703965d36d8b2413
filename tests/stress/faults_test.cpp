// Faults around the real binary: webhook receivers that fail in every way, and SIGTERM while
// clients keep it busy.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/luma_process.h"

namespace luma::stress {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Heartbeats every second and a monitoring cycle every second in which the CPU always breaches
// (each cycle verifies for about 22 s, then posts its alert), to receivers that answer 500, close
// halfway through the reply, or never answer. The loop goes on beating (one heartbeat at a time,
// each bounded by its 30 s limit), overlapping cycles stay bounded, failed alert attempts are
// logged and wait for their retries, and SIGTERM ends the service with status 0 at once (dropping
// the retries with one line), even while a heartbeat to the receiver that never answers is in
// flight.
TEST(StressFaults, WebhookReceiversThatFail) {
  using Mode = FaultyReceiver::Mode;
  struct Run {
    Mode mode;
    const char* name;
    bool heartbeatsToo;  // false: heartbeats go to a receiver that answers 204
    std::unique_ptr<FaultyReceiver> receiver;
    std::unique_ptr<Luma> luma;
    int maxThreads = 0;
  };
  Run runs[] = {{Mode::Status500, "500", true, nullptr, nullptr},
                {Mode::CloseMidResponse, "close", true, nullptr, nullptr},
                {Mode::NeverAnswer, "hang-alerts", false, nullptr, nullptr},
                {Mode::NeverAnswer, "hang", true, nullptr, nullptr}};  // last: waited for longest
  for (auto& r : runs) {
    r.receiver = std::make_unique<FaultyReceiver>(r.mode);
    LumaOptions o;
    if (r.heartbeatsToo) o.heartbeatURL = r.receiver->url("/hb");
    o.intervalSeconds = 1;
    o.withMCP = false;
    o.monitoringYAML =
        "monitoring:\n  enabled: true\n  interval_seconds: 1\n  webhook_url: " + r.receiver->url("/alert") +
        "\n  thresholds:\n    cpu_percent: -1\n    memory_percent: 1000\n"
        "    disk_percent: 1000\n    swap_percent: 1000\n";
    r.luma = std::make_unique<Luma>(o);
  }
  // Until the first cycles' alerts have failed at the receivers that answer at all, and the
  // first alert waits at the one that does not.
  auto start = Clock::now();
  auto alertsFailed = [&] {
    for (auto& r : runs) {
      if (r.mode != Mode::NeverAnswer && r.luma->log().find("Alert webhook attempt 1/4 failed: ") == std::string::npos)
        return false;
      if (!r.heartbeatsToo && r.luma->log().find("ALERT: ") == std::string::npos) return false;
    }
    return true;
  };
  while (Clock::now() - start < 40s && !alertsFailed()) {
    std::this_thread::sleep_for(500ms);
    for (auto& r : runs) r.maxThreads = std::max(r.maxThreads, r.luma->counts().threads);
  }
  std::this_thread::sleep_for(2s);  // a few more beats while an alert hangs

  Clock::time_point stopAt = Clock::now();
  for (auto& r : runs) r.luma->signal(SIGTERM);
  for (auto& r : runs) {
    SCOPED_TRACE(r.name);
    // A hanging heartbeat receiver holds the heartbeat in flight, but not the stop.
    const bool heartbeatHangs = r.mode == Mode::NeverAnswer && r.heartbeatsToo;
    auto status = r.luma->wait(heartbeatHangs ? 35s : 5s);
    double stopSeconds = std::chrono::duration<double>(Clock::now() - stopAt).count();
    std::string log = r.luma->log();
    std::printf(
        "receiver %-11s: %d requests, %zu heartbeats sent, %zu heartbeat errors, %zu failed alert attempts, "
        "max %d threads, stopped %.1f s after SIGTERM\n",
        r.name, r.receiver->requests(), countOf(log, "Heartbeat sent successfully"), countOf(log, "Heartbeat error: "),
        countOf(log, "Alert webhook attempt"), r.maxThreads, stopSeconds);
    ASSERT_TRUE(status.has_value()) << log;
    ASSERT_TRUE(WIFEXITED(*status)) << log;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_NE(log.find("Received signal: terminated. Shutting down gracefully..."), std::string::npos);
    if (heartbeatHangs) {
      // One heartbeat at a time: the first one hangs until the stop, which does not wait for it.
      EXPECT_LE(countOf(log, "Heartbeat error: "), 1u) << log;
      EXPECT_LT(stopSeconds, 3.0);
    } else if (r.heartbeatsToo) {
      EXPECT_NE(log.find("Initial heartbeat failed: "), std::string::npos) << log;
      EXPECT_GE(countOf(log, "Heartbeat error: "), 15u) << log;
      EXPECT_LT(stopSeconds, 3.0);
      // The failed alert waits for its retry; the stop drops it, with one line, and does not wait.
      EXPECT_NE(log.find("Alert webhook attempt 1/4 failed: "), std::string::npos) << log;
      EXPECT_EQ(countOf(log, " pending alert webhook retr"), 1u) << log;
    } else {
      // The alert in flight holds neither the heartbeats nor the shutdown.
      EXPECT_GE(countOf(log, "Heartbeat sent successfully"), 20u) << log;
      EXPECT_EQ(countOf(log, "Failed to send webhook"), 0u) << log;
      EXPECT_LT(stopSeconds, 3.0);
    }
    // Cycles overlap (one starts each second and runs for over 20 s) but each ends on its own.
    EXPECT_LE(r.maxThreads, 120);
  }
}

// SIGTERM while 32 clients call tools and check health: the service ends with status 0, soon.
TEST(StressFaults, SigtermUnderLoad) {
  Luma luma;
  ASSERT_TRUE(luma.ready()) << luma.log();
  std::atomic<bool> stop{false};
  std::atomic<long> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&, i] {
      while (!stop) {
        Client c(luma.port());
        if (!c.connected()) return;  // the listener is gone
        for (int k = 0; k < 50 && !stop; ++k) {
          auto r = i % 2 ? c.exchange(getRequest("/mcp/health"), 5s)
                         : c.exchange(postRequest("/mcp/tools", toolCall(k, "list_commands")), 5s);
          if (!r) break;
          ++answered;
        }
      }
    });
  }
  ASSERT_TRUE(test::eventually([&] { return answered > 2000; }, 20s));
  auto sent = Clock::now();
  luma.signal(SIGTERM);
  auto status = luma.wait(5s);
  double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
  stop = true;
  for (auto& t : clients) t.join();
  std::printf("SIGTERM after %ld answered requests: stopped in %.3f s\n", answered.load(), seconds);
  ASSERT_TRUE(status.has_value()) << luma.log();
  ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// The service killed (SIGKILL: no handler runs) while a package is being installed: the audit
// file still holds the call, as started.
TEST(StressFaults, SigkillMidInstallLeavesItsStartedRecord) {
  test::TempDir auditDir;
  const std::string audit = auditDir.path() + "/audit.log";
  LumaOptions options;
  options.fakePrograms = true;
  options.mcpYAML = "  audit_log: " + audit + "\n";
  Luma luma(options);
  // The real install (not its dry run) hangs.
  luma.addProgram("apt-get",
                  "case \" $* \" in *' --dry-run '*) ;; *' install '*) sleep 60 ;; esac\n"
                  "exec '" +
                      test::fixture("bin") + "/apt-get' \"$@\"\n");
  ASSERT_TRUE(luma.ready()) << luma.log();
  std::thread caller([&] {
    Client c(luma.port());
    c.exchange(postRequest("/mcp/tools", toolCall(1, "install_package", R"({"package":"htop","dry_run":"false"})")),
               30s);
  });
  bool started =
      test::eventually([&] { return test::readFile(audit).find(R"("outcome":"started")") != std::string::npos; }, 20s);
  std::vector<pid_t> installer = luma.children();
  luma.signal(SIGKILL);
  ASSERT_TRUE(luma.wait(5s).has_value());
  for (pid_t group : installer) ::kill(-group, SIGKILL);  // each tool program leads its own group
  caller.join();
  ASSERT_TRUE(started) << luma.log();
  const std::string trail = test::readFile(audit);
  EXPECT_NE(
      trail.find(
          R"("tool":"install_package","arguments":{"dry_run":"false","package":"htop"},"decision":"allowed","outcome":"started")"),
      std::string::npos)
      << trail;
  EXPECT_EQ(countOf(trail, "\n"), 1u) << trail;  // the outcome never came
}

// A deploy whose docker is killed in the middle of its pull: the job ends as failed at once
// with the signal as its reason, nothing is left running, a new deploy can start, and the
// service serves on.
TEST(StressFaults, DockerKilledMidPhase) {
  LumaOptions options;
  options.fakePrograms = true;
  options.extraYAML = "container_deploy:\n  allowed_image_prefixes:\n    - registry.example/\n";
  Luma luma(options);
  // A docker whose pull is one process that waits (so killing it ends the phase), and which
  // does everything else at once.
  luma.addProgram("docker", "case \"$1\" in pull) exec sleep 60;; esac\nexit 0\n");
  ASSERT_TRUE(luma.ready()) << luma.log();
  Client c(luma.port());
  auto rpc = [&c](const std::string& tool, const std::string& args) {
    auto r = c.exchange(postRequest("/mcp/tools", toolCall(1, tool, args)), 10s);
    return r ? r->body : std::string("<no reply>");
  };
  auto field = [](const std::string& body, const std::string& key) {
    size_t at = body.find("\"" + key + "\":\"");
    if (at == std::string::npos) return body;
    at += key.size() + 4;
    return body.substr(at, body.find('"', at) - at);
  };
  auto jobStatus = [&](const std::string& id) {
    return field(rpc("deployment_status", R"({"job_id":")" + id + R"("})"), "status");
  };
  std::string started = rpc("deploy_container", R"({"image":"registry.example/app:1","containerName":"web"})");
  std::string first = field(started, "job_id");
  ASSERT_TRUE(first.starts_with("deploy-")) << started;
  ASSERT_TRUE(test::eventually([&] { return luma.children().size() == 1; }, 5s)) << luma.log();
  EXPECT_EQ(jobStatus(first), "running");
  EXPECT_NE(rpc("deploy_container", R"({"image":"registry.example/app:2","containerName":"web"})")
                .find("a deploy is already in progress on this host"),
            std::string::npos);

  auto killedAt = Clock::now();
  ASSERT_EQ(::kill(luma.children()[0], SIGKILL), 0);
  ASSERT_TRUE(test::eventually([&] { return jobStatus(first) == "failed"; }, 5s)) << jobStatus(first);
  double seconds = std::chrono::duration<double>(Clock::now() - killedAt).count();
  std::string status = rpc("deployment_status", R"({"job_id":")" + first + R"("})");
  std::printf("docker killed mid-pull: job failed %.3f s later\n", seconds);
  EXPECT_LT(seconds, 2.0);
  EXPECT_NE(status.find("pull failed: "), std::string::npos) << status;
  EXPECT_NE(status.find("\"exitCode\":-1"), std::string::npos) << status;
  EXPECT_TRUE(luma.children().empty());

  // The next deploy runs (this docker's pull finishes at once now).
  luma.addProgram("docker", "exit 0\n");
  std::string next =
      field(rpc("deploy_container", R"({"image":"registry.example/app:2","containerName":"web"})"), "job_id");
  ASSERT_TRUE(next.starts_with("deploy-")) << next;
  EXPECT_TRUE(test::eventually([&] { return jobStatus(next) == "success"; }, 5s)) << jobStatus(next);

  luma.signal(SIGTERM);
  auto exited = luma.wait(10s);
  ASSERT_TRUE(exited && WIFEXITED(*exited));
  EXPECT_EQ(WEXITSTATUS(*exited), 0);
}

// The service left with few descriptors (64, soft and hard, set once it serves, so that its own
// raise at start cannot undo it): connections beyond them wait in the listen queue while accept
// backs off, a tool call that needs pipes fails as data, and once the connections close
// everything works again. Nothing spins and nothing crashes.
TEST(StressFaults, OutOfFileDescriptors) {
  ASSERT_GE(raiseFDLimit(4096), 1024);
  auto luma = std::make_unique<Luma>();
  ASSERT_TRUE(luma->ready()) << luma->log();
  rlimit low{64, 64};
  ASSERT_EQ(prlimit(luma->pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  Client early(luma->port());  // accepted before the descriptors run out
  ASSERT_TRUE(early.exchange(getRequest("/mcp/health")));
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 120; ++i) flood.push_back(std::make_unique<Client>(luma->port()));
  ASSERT_TRUE(test::eventually([&] { return luma->counts().fds >= 63; }, 5s)) << luma->counts().fds;

  auto cpuTicks = [&] {
    std::string stat = test::readFile("/proc/" + std::to_string(luma->pid()) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
  };
  long ticks0 = cpuTicks();
  // A tool whose program needs pipes: it fails as data, the server stays up.
  auto r = early.exchange(postRequest("/mcp/tools", toolCall(1, "execute_command", R"({"command":"uptime"})")), 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  std::this_thread::sleep_for(2s);
  long ticks = cpuTicks() - ticks0;
  std::printf("out of descriptors: %d open; tool reply: %s; %ld CPU ticks in 2 s\n", luma->counts().fds,
              r->body.substr(0, 200).c_str(), ticks);
  EXPECT_LT(ticks, 50) << "the accept loop spins";

  flood.clear();
  EXPECT_TRUE(luma->ready(5s)) << "not serving again after the descriptors came back";
  auto after = Client(luma->port())
                   .exchange(postRequest("/mcp/tools", toolCall(2, "execute_command", R"({"command":"uptime"})")));
  ASSERT_TRUE(after);
  EXPECT_NE(after->body.find("\"accepted\":true"), std::string::npos) << after->body;
  EXPECT_NE(luma->log().find("[MCP ERROR] Accept error: Too many open files"), std::string::npos);

  EXPECT_TRUE(test::stopsCleanly(*luma, 10s));
}

}  // namespace
}  // namespace luma::stress
