// Deploy requests, jobs and their bookkeeping.
#include "tools/deploy.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <latch>
#include <mutex>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/fake_docker.h"

namespace luma {
namespace {

using namespace std::chrono_literals;
using test::FakeDocker;
using Args = std::vector<std::vector<std::string>>;

json::object args(std::string_view text) { return json::parse(text).value().as_object(); }

// getJob returns an optional that holds the job itself, so the text is a snapshot. An unknown id
// records a failure and gives "", which spares the caller a read of an empty optional.
std::string jobJSON(const DeployJobManager& manager, const std::string& id) {
  std::optional<DeployJob> job = manager.getJob(id);
  EXPECT_TRUE(job) << id;
  return job ? json::writeTrusted(toJSON(*job)) : "";
}

// Starts job tasks on threads that the test joins, or keeps them to run by hand.
class Launcher {
 public:
  // Deferred mode keeps a job pending until runPending, so a test can look at it or send a second
  // request in between, without timing.
  explicit Launcher(bool deferred = false) : deferred_(deferred) {}
  // A std::thread destroyed while joinable ends the program. Tasks also use the job manager and
  // the fake docker, so declare a Launcher after them: it is then destroyed, and its threads
  // joined, first. Deferred tasks that were not run are simply discarded.
  ~Launcher() { joinAll(); }
  // The returned function captures this, so the Launcher must outlive every copy of it.
  DeployTaskLauncher launcher() {
    return [this](std::function<void()> task) {
      // Handlers may call the launcher from several threads at once, as TwoRequestsOneJob does
      // with its two callers.
      std::lock_guard lock(mu_);
      if (deferred_) {
        pending_.push_back(std::move(task));
      } else {
        threads_.emplace_back(std::move(task));
      }
    };
  }
  void runPending() {
    std::vector<std::function<void()>> tasks;
    {
      // Take the tasks out under the lock but run them without it. The mutex is not recursive, so
      // a task that launched another would otherwise deadlock.
      std::lock_guard lock(mu_);
      tasks.swap(pending_);
    }
    for (auto& t : tasks) t();
  }
  // Swapping the list out first means that threads are joined without holding the lock, and that a
  // second call, such as the destructor's after an explicit joinAll, finds nothing left to join.
  void joinAll() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  bool deferred_;
  // Guards pending_ and threads_. deferred_ needs no guard, since it is set in the constructor and
  // only read afterwards.
  std::mutex mu_;
  std::vector<std::function<void()>> pending_;
  std::vector<std::thread> threads_;
};

TEST(DeployValidation, ChecksInOrder) {
  const std::vector<std::string> none, apps = {"apps/"};
  const std::vector<PortMapping> ok = {{8080, 80}};
  // Both sides of the limit: ten mappings pass and eleven are refused. Repeated host ports are not
  // checked here, as ten equal mappings are accepted.
  std::vector<PortMapping> ten(10, PortMapping{80, 80}), eleven(11, PortMapping{80, 80});
  struct Case {
    std::vector<std::string> prefixes;
    std::string image, name;
    std::vector<PortMapping> ports;
    std::string env, policy, want;  // want "" = accepted
  };
  // 1 + 127 = 128 characters, the longest name accepted; the case that appends "c" has 129 and is
  // refused.
  const std::string name128 = "a" + std::string(127, 'b');
  // The first row breaks several rules at once and must report the image, which is checked first.
  // Likewise {65536, 0} reports the host port before the container port, and {{80, 80}, {0, 0}}
  // names index 1. Blank covers Unicode spaces such as U+00A0. Prefixes and policies are
  // case-sensitive, and an empty environment path or policy is accepted.
  const Case cases[] = {
      {none, "", "", eleven, "x", "bad", "image is required"},
      {none, "  \t\n", "web", ok, "", "", "image is required"},
      {none, "\u00a0\u3000", "web", ok, "", "", "image is required"},
      {none, " nginx", "web", ok, "", "", "image contains disallowed characters"},
      {none, "nginx;reboot", "web", ok, "", "", "image contains disallowed characters"},
      {none, "a$(b)", "web", ok, "", "", "image contains disallowed characters"},
      {none, "a`b`", "web", ok, "", "", "image contains disallowed characters"},
      {none, "a|b", "web", ok, "", "", "image contains disallowed characters"},
      {none, "a&b", "web", ok, "", "", "image contains disallowed characters"},
      {none, "a<b>", "web", ok, "", "", "image contains disallowed characters"},
      {none, "nginx\n", "web", ok, "", "", "image contains disallowed characters"},
      {none, "--privileged", "web", ok, "", "", "image contains disallowed characters"},
      {apps, "nginx", "web", ok, "", "",
       R"(image "nginx" does not match any allowed prefix in container_deploy.allowed_image_prefixes)"},
      {{"Apps/"},
       "apps/web:1",
       "web",
       ok,
       "",
       "",
       R"(image "apps/web:1" does not match any allowed prefix in container_deploy.allowed_image_prefixes)"},
      {apps, "apps/web:1", "web", ok, "", "", ""},
      {{"x/", ""}, "nginx", "web", ok, "", "", ""},
      {none, "nginx", "", ok, "", "", R"(containerName "" is not a valid container name)"},
      {none, "nginx", "-web", ok, "", "", R"(containerName "-web" is not a valid container name)"},
      {none, "nginx", "_web", ok, "", "", R"(containerName "_web" is not a valid container name)"},
      {none, "nginx", "web\n", ok, "", "", R"(containerName "web\n" is not a valid container name)"},
      {none, "nginx", name128 + "c", ok, "", "", "containerName \"" + name128 + "c\" is not a valid container name"},
      {none, "nginx", name128, {}, "", "", ""},
      {none, "nginx", "w.e_b-1", ten, "", "", ""},
      {none, "nginx", "web", eleven, "", "", "too many port mappings: 11 exceeds maximum of 10"},
      {none, "nginx", "web", {{80, 80}, {0, 0}}, "", "", "ports[1].hostPort 0 is out of range 1-65535"},
      {none, "nginx", "web", {{65536, 0}}, "", "", "ports[0].hostPort 65536 is out of range 1-65535"},
      {none, "nginx", "web", {{65535, -1}}, "", "", "ports[0].containerPort -1 is out of range 1-65535"},
      {none, "nginx", "web", ok, "", "on-failure:3",
       R"(restartPolicy "on-failure:3" is not one of no|always|on-failure|unless-stopped)"},
      {none, "nginx", "web", ok, "", "Always",
       R"(restartPolicy "Always" is not one of no|always|on-failure|unless-stopped)"},
      {none, "nginx", "web", ok, "", "on-failure", ""},
      {none, "nginx", "web", ok, "app.env", "no", "envFilePath must be an absolute path"},
      {none, "nginx", "web", ok, "/etc/app.env", "", ""},
  };
  for (const Case& c : cases) {
    Status s = validateDeployInput(c.prefixes, c.image, c.name, c.ports, c.env, c.policy);
    // Success is mapped to "", so a single comparison covers both the verdict and the exact
    // message.
    EXPECT_EQ(s ? "" : s.error().message(), c.want) << c.image << " / " << c.name;
  }
}

// An allowed prefix admits an image only at a boundary of the reference.
TEST(DeployValidation, ImagePrefixesMatchAtABoundary) {
  // The image must start with the prefix, and then either the prefix itself ends in a separator or
  // the image ends there or goes on with "/", ":" or "@". For "registry.example.com" the next
  // character is "/" or ":" in the admitted cases, but "." in the ".evil.net" case and "x" in the
  // other. Without the boundary, anyone could register a host that merely begins alike. The empty
  // prefix admits everything.
  struct Case {
    std::string prefix, image;
    bool admitted;
  } cases[] = {
      {"registry.example.com", "registry.example.com/app:1", true},
      {"registry.example.com", "registry.example.com:5000/app", true},
      {"registry.example.com", "registry.example.com.evil.net/pwn:1", false},
      {"registry.example.com", "registry.example.comx/app", false},
      {"docker.io/library/", "docker.io/library/nginx", true},
      {"docker.io/library", "docker.io/library-evil/nginx", false},
      {"nginx", "nginx", true},
      {"nginx", "nginx:1.25", true},
      {"nginx", "nginx@sha256:0123", true},
      {"nginx", "nginx-evil", false},
      {"nginx", "nginx.evil.net/x", false},
      {"nginx:", "nginx:1.25", true},
      {"acme/app@", "acme/app@sha256:0123", true},
      {"", "anything/at:all", true},
  };
  for (const Case& c : cases) {
    // Name, ports, environment path and policy are all valid, so the prefix alone decides the
    // result.
    Status s = validateDeployInput({c.prefix}, c.image, "web", {}, "", "");
    EXPECT_EQ(s.ok(), c.admitted) << c.prefix << " / " << c.image;
    if (!c.admitted) {
      EXPECT_EQ(
          s.error().message(),
          "image \"" + c.image + "\" does not match any allowed prefix in container_deploy.allowed_image_prefixes");
    }
  }
}

// With allowed directories, the env file's real path must lie inside one of them; docker gets the
// resolved path.
TEST(DeployValidation, EnvFileMustLieInAnAllowedDirectory) {
  // A real directory tree is needed, because the check follows links on disk instead of comparing
  // path text.
  test::TempDir root;
  root.write("env/app.env", "A=1\n");
  root.write("env/sub/deep.env", "B=2\n");
  root.write("env2/other.env", "C=3\n");
  root.write("secret", "root:x:0:0\n");
  // The expected paths are built on this root and compared with resolved ones, so the root itself
  // must contain no links.
  const std::string r = root.path();
  // link.env sits inside the allowed directory but leads out of it, while envlink is a second way
  // into it. Comparing text would judge both wrongly.
  std::filesystem::create_symlink(r + "/secret", r + "/env/link.env");
  std::filesystem::create_symlink(r + "/env", r + "/envlink");
  const std::vector<std::string> dirs = {r + "/env"};
  struct Case {
    std::vector<std::string> dirs;
    std::string path, want;  // want: the path docker gets, or "" when refused
  } cases[] = {
      {{}, "/etc/shadow", "/etc/shadow"},  // no list: as today
      {dirs, "", ""},                      // no env file: nothing to check
      {dirs, r + "/env/app.env", r + "/env/app.env"},
      {dirs, r + "/env/sub/deep.env", r + "/env/sub/deep.env"},
      {dirs, r + "/env/./sub/../app.env", r + "/env/app.env"},
      {dirs, r + "/envlink/app.env", r + "/env/app.env"},           // a link to an allowed place
      {{r + "/envlink/"}, r + "/env/app.env", r + "/env/app.env"},  // the directory itself a link
      {dirs, r + "/env/link.env", ""},                              // a link out of it
      {dirs, r + "/env/../secret", ""},
      {dirs, r + "/env2/other.env", ""},  // a sibling whose name starts alike
      {dirs, r + "/env", ""},             // the directory itself
      {dirs, r + "/env/missing.env", ""},
      {{r + "/no-such-dir", "relative"}, r + "/env/app.env", ""},
      {{r + "/no-such-dir", r + "/env"}, r + "/env/app.env", r + "/env/app.env"},
  };
  // Every refusal has the same message, also for a file that does not exist. In the list of
  // directories, one that is missing or relative admits nothing, yet does not stop a later entry
  // from matching.
  for (const Case& c : cases) {
    Result<std::string> got = resolveEnvFile(c.dirs, c.path);
    // An empty want normally means refused. The exception is the case with an empty path, where ""
    // is the successful answer for no env file.
    if (c.want.empty() && !c.path.empty()) {
      ASSERT_FALSE(got.ok()) << c.path;
      EXPECT_EQ(got.error().message(),
                "envFilePath \"" + c.path + "\" is outside container_deploy.allowed_env_file_dirs");
    } else {
      // ASSERT, because the next line dereferences the result, which holds no path after a
      // failure.
      ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.path;
    }
  }
}

TEST(DeployValidation, ReadsArguments) {
  // Reading is lenient and leaves the judging to validateDeployInput: a containerName of the wrong
  // type becomes "", the text "8080" is taken as a number, 81.9 is cut to 81 and a missing
  // hostPort becomes 0.
  DeployContainerInput in = readDeployArguments(args(
      R"({"image":"nginx","containerName":7,"ports":[1,"x",{"containerPort":80},{"hostPort":"8080","containerPort":81.9}],)"
      R"("envFilePath":null,"restartPolicy":"always"})"));
  EXPECT_EQ(in.Image, "nginx");
  EXPECT_EQ(in.ContainerName, "");
  ASSERT_EQ(in.Ports.size(), 2u);  // elements that are not objects take no place
  EXPECT_EQ(in.Ports[0].HostPort, 0);
  EXPECT_EQ(in.Ports[1].HostPort, 8080);
  EXPECT_EQ(in.Ports[1].ContainerPort, 81);
  // The index counts the elements kept, not those sent: the mapping without a hostPort was third
  // in the request, but is reported as ports[0].
  Status s = validateDeployInput({}, in.Image, "web", in.Ports, in.EnvFilePath, in.RestartPolicy);
  EXPECT_EQ(s.error().message(), "ports[0].hostPort 0 is out of range 1-65535");
  // A "ports" value that is not an array reads as no ports at all, not as an error.
  EXPECT_TRUE(readDeployArguments(args(R"({"ports":{"hostPort":1}})")).Ports.empty());
}

// A job's record at each step, with a clock that moves 1.5 s per phase.
TEST(DeployJobs, JSONAtEachState) {
  test::FakeClock clock;
  DeployJobManager manager(clock);
  DeployJob created = manager.createJob({"nginx:1", "web", {{8080, 80}}, "/etc/web.env", "always"});
  // An id is "deploy-", the clock's time in Unix seconds and a counter. The fake clock starts at
  // 1750000000, which is the 2025-06-15T15:06:40Z seen in started_at.
  EXPECT_EQ(created.ID, "deploy-1750000000-1");
  EXPECT_EQ(jobJSON(manager, created.ID),
            R"({"job_id":"deploy-1750000000-1","input":{"image":"nginx:1","containerName":"web",)"
            R"("ports":[{"hostPort":8080,"containerPort":80}],"envFilePath":"/etc/web.env","restartPolicy":"always"},)"
            R"("status":"pending","current_phase":"","phases_completed":[],"phases_remaining":["pull","rm","run"],)"
            R"("started_at":"2025-06-15T15:06:40Z","elapsed_seconds":0,"results":[]})");

  // Holds the job's JSON as it stood when each phase was about to run, which is what a status
  // request would see at that moment.
  std::vector<std::string> during;
  Args commands;
  // Takes the place of runDeployPhase, so no program is started. runDeployJob passes in the phase,
  // the command and its time limit, and stores the result that comes back.
  auto runner = [&](DeployPhase phase, const std::string& program, const std::vector<std::string>& arguments,
                    std::chrono::milliseconds timeout) {
    // Taken before the clock moves and before the result exists, so the record shows the phase as
    // current but not yet completed.
    during.push_back(jobJSON(manager, created.ID));
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The time limit is appended in milliseconds as a last element, so that one comparison at the
    // end checks commands and limits together.
    argv.push_back(std::to_string(timeout.count()));
    commands.push_back(argv);
    clock.advance(1500ms);
    // Only rm fails, which must not end the job: the run phase follows and the final status is
    // success.
    bool ok = phase != DeployPhase::Rm;
    return DeployPhaseResult{
        phase, "cmd " + std::string(toString(phase)), "out\n", ok ? "" : "no such container", ok ? 0 : 1, ok};
  };
  runDeployJob(manager, created.ID, runner);

  const std::string prefix = R"({"job_id":"deploy-1750000000-1","input":{"image":"nginx:1","containerName":"web",)"
                             R"("ports":[{"hostPort":8080,"containerPort":80}],"envFilePath":"/etc/web.env",)"
                             R"("restartPolicy":"always"},)";
  const std::string pull =
      R"({"phase":"pull","command":"cmd pull","stdout":"out\n","stderr":"","exitCode":0,"success":true})";
  const std::string rm =
      R"({"phase":"rm","command":"cmd rm","stdout":"out\n","stderr":"no such container","exitCode":1,"success":false})";
  const std::string run =
      R"({"phase":"run","command":"cmd run","stdout":"out\n","stderr":"","exitCode":0,"success":true})";
  ASSERT_EQ(during.size(), 3u);
  // The phase in progress is still listed under phases_remaining; it moves to phases_completed
  // once it has ended.
  EXPECT_EQ(during[0], prefix + R"("status":"running","current_phase":"pull","phases_completed":[],)"
                                R"("phases_remaining":["pull","rm","run"],"started_at":"2025-06-15T15:06:40Z",)"
                                R"("elapsed_seconds":0,"results":[]})");
  // The clock is 1.5 s further by now but elapsed_seconds still reads 0, because it is filled in
  // only when the job finishes.
  EXPECT_EQ(during[1], prefix +
                           R"("status":"running","current_phase":"rm","phases_completed":["pull"],)"
                           R"("phases_remaining":["rm","run"],"started_at":"2025-06-15T15:06:40Z",)"
                           R"("elapsed_seconds":0,"results":[)" +
                           pull + "]}");
  EXPECT_EQ(during[2], prefix +
                           R"("status":"running","current_phase":"run","phases_completed":["pull","rm"],)"
                           R"("phases_remaining":["run"],"started_at":"2025-06-15T15:06:40Z",)"
                           R"("elapsed_seconds":0,"results":[)" +
                           pull + "," + rm + "]}");
  // Three phases of 1.5 s make 4.5 s, which gives 15:06:44.5 for completed_at. That key is absent
  // until the job has finished.
  EXPECT_EQ(jobJSON(manager, created.ID),
            prefix +
                R"("status":"success","current_phase":"done","phases_completed":["pull","rm","run"],)"
                R"("phases_remaining":[],"started_at":"2025-06-15T15:06:40Z",)"
                R"("completed_at":"2025-06-15T15:06:44.5Z","elapsed_seconds":4.5,"results":[)" +
                pull + "," + rm + "," + run + "]}");
  // The last number of each row is the limit in milliseconds: 5 minutes for pull, 30 seconds for
  // rm and 1 minute for run. The image comes after all options, since docker run hands whatever
  // follows it to the container.
  EXPECT_EQ(commands, (Args{{"docker", "pull", "nginx:1", "300000"},
                            {"docker", "rm", "-f", "web", "30000"},
                            {"docker", "run", "-d", "--name", "web", "--restart", "always", "-p", "8080:80",
                             "--env-file", "/etc/web.env", "nginx:1", "60000"}}));

  runDeployJob(manager, "deploy-1-99", runner);  // unknown id: nothing happens
  EXPECT_EQ(during.size(), 3u);
}

TEST(DeployJobs, IdsCountUpFromOne) {
  test::FakeClock clock;
  DeployJobManager manager(clock);
  EXPECT_EQ(manager.createJob({}).ID, "deploy-1750000000-1");
  // 2.5 s later the id shows 1750000002, the fraction being cut off. The counter does not restart
  // with a new second, and it alone tells apart two jobs created within the same one.
  clock.advance(2500ms);
  EXPECT_EQ(manager.createJob({}).ID, "deploy-1750000002-2");
  EXPECT_EQ(manager.createJob({}).ID, "deploy-1750000002-3");
}

// 100 finished jobs are kept: creating a job beyond drops the oldest finished one, never a job in
// flight; a dropped id reads as unknown.
TEST(DeployJobs, OldestFinishedJobsAreDropped) {
  test::FakeClock clock;
  DeployJobManager manager(clock);
  const std::string inFlight = manager.createJob({}).ID;  // stays pending throughout
  std::vector<std::string> ids;
  // Five more than are kept. Each job is finished at once without running a phase, since only
  // finished jobs count towards the limit.
  for (size_t i = 0; i < kMaxFinishedDeployJobs + 5; ++i) {
    ids.push_back(manager.createJob({}).ID);
    finishDeployJob(manager, ids.back(), DeployStatus::Success, "");
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    // 105 finished jobs less the 100 kept leaves the first five, indexes 0 to 4, as the ones
    // dropped.
    EXPECT_EQ(manager.getJob(ids[i]).has_value(), i >= 5) << ids[i];
  }
  EXPECT_TRUE(manager.getJob(inFlight));
  EXPECT_EQ(handleDeploymentStatus(manager, args(R"({"job_id":")" + ids[0] + R"("})")).message,
            "job \"" + ids[0] + "\" not found");
}

// Each phase keeps the last MiB of stdout and of stderr, from a whole UTF-8 sequence on, with the
// number of bytes dropped in front.
TEST(DeployJobs, PhaseOutputKeepsItsLastMebibyte) {
  const std::string e = "\xc3\xa9";
  // With a limit of 10, twelve bytes lose two. "ab", the two-byte é and nine z make 13 bytes: the
  // cut after 3 would fall inside the é, so its second byte goes too, which makes 4 dropped and 9
  // kept.
  struct Case {
    std::string text, kept;
  } cases[] = {
      {"short", "short"},
      {std::string(10, 'a'), std::string(10, 'a')},
      {std::string(12, 'a'), "[earlier output dropped: 2 bytes]\n" + std::string(10, 'a')},
      {"ab" + e + std::string(9, 'z'), "[earlier output dropped: 4 bytes]\n" + std::string(9, 'z')},  // é straddles
  };
  for (const auto& c : cases) EXPECT_EQ(keepLastOutput(c.text, 10), c.kept) << c.text;
  // Bytes the program runner dropped already count in front of what is cut here.
  EXPECT_EQ(keepLastOutput("abc", 10, 5), "[earlier output dropped: 5 bytes]\nabc");
  // Two bytes are cut here and five were dropped before, so the marker says 7.
  EXPECT_EQ(keepLastOutput(std::string(12, 'a'), 10, 5), "[earlier output dropped: 7 bytes]\n" + std::string(10, 'a'));

  DeployJobManager manager;
  DeployJob job = manager.createJob({"nginx", "web", {}, "", "no"});
  // "the end\n" is 8 bytes, so the text exceeds the limit by exactly 8 and the first 8 x's must
  // go.
  std::string big = std::string(kMaxPhaseOutputBytes, 'x') + "the end\n";
  runDeployJob(manager, job.ID,
               [&](DeployPhase phase, const std::string&, const std::vector<std::string>&, std::chrono::milliseconds) {
                 // The run phase fails with the same large text on stderr, so the failure reason
                 // is built from an output that needs cutting as well.
                 bool run = phase == DeployPhase::Run;
                 return DeployPhaseResult{
                     phase, "docker " + std::string(toString(phase)), big, run ? big : "", run ? 1 : 0, !run};
               });
  std::optional<DeployJob> done = manager.getJob(job.ID);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->Results.size(), 3u);
  // The marker comes on top of the limit: what follows it is exactly kMaxPhaseOutputBytes long.
  const std::string kept = "[earlier output dropped: 8 bytes]\n" + big.substr(8);
  for (const auto& r : done->Results) {
    EXPECT_EQ(r.Stdout, kept) << toString(r.Phase);
    // The two streams are cut separately, and an empty one stays empty, without a marker.
    EXPECT_EQ(r.Stderr, r.Phase == DeployPhase::Run ? kept : "") << toString(r.Phase);
  }
  // The reason quotes the shortened stderr, so it cannot grow past the limit by more than the
  // marker and its own prefix.
  EXPECT_EQ(done->FailureReason, "run failed: " + kept);
}

// A real phase whose program writes far more than is kept: the stored form is the last MiB,
// counted from the program's first byte.
TEST(DeployJobs, RealPhaseKeepsTheLastMebibyteOfALongRun) {
  // The phase is only a label here; the shell command writes 3000000 x's, a newline and the 8
  // bytes of "the end\n", 3000009 bytes in all.
  DeployPhaseResult r =
      runDeployPhase(DeployPhase::Pull, "sh", {"-c", "head -c 3000000 /dev/zero | tr '\\0' x; echo; echo the end"},
                     std::chrono::seconds(10));
  ASSERT_TRUE(r.Success);
  // runDeployPhase already discards the excess while keeping count of it. Its Stdout holds the
  // bare tail, and the marker is added later by keepLastOutput.
  EXPECT_EQ(r.StdoutDropped, 3000009 - kMaxPhaseOutputBytes);
  EXPECT_EQ(r.Stdout.size(), kMaxPhaseOutputBytes);
  EXPECT_TRUE(r.Stdout.ends_with("x\nthe end\n"));
  // The text is exactly at the limit, so nothing more is cut, but the count passed in still
  // produces the marker with the full total.
  EXPECT_TRUE(
      keepLastOutput(r.Stdout, kMaxPhaseOutputBytes, r.StdoutDropped)
          .starts_with("[earlier output dropped: " + std::to_string(3000009 - kMaxPhaseOutputBytes) + " bytes]\nxxx"));
}

// Runs whole jobs on the test's own thread, by default through runDeployPhase and the fake docker,
// so a job is finished when runJob returns. Each test gets a fresh fixture, and with it an empty
// job list.
class DeployRuns : public ::testing::Test {
 protected:
  // Calls runDeployJob directly, with no argument validation and no engine check, which is why the
  // command lists in these tests hold no "info".
  DeployJob runJob(DeployContainerInput input, const DeployPhaseRunner& runner = runDeployPhase) {
    DeployJob job = manager.createJob(std::move(input));
    runDeployJob(manager, job.ID, runner);
    // The unchecked dereference holds because the job has only just been created and these tests
    // stay far below the number of jobs kept.
    return *manager.getJob(job.ID);
  }

  FakeDocker docker;
  DeployJobManager manager;
};

TEST_F(DeployRuns, PullFailureEndsTheJob) {
  docker.reply("pull.err", "Error response from daemon: pull access denied for nginx\n");
  docker.reply("pull.status", "1");
  DeployJob job = runJob({"nginx", "web", {}, "", "unless-stopped"});
  EXPECT_EQ(toString(job.Status), "failed");
  EXPECT_EQ(job.CurrentPhase, DeployPhase::Done);
  EXPECT_EQ(job.FailureReason, "pull failed: Error response from daemon: pull access denied for nginx\n");
  ASSERT_EQ(job.Results.size(), 1u);
  EXPECT_EQ(job.Results[0].Command, "docker pull nginx");
  EXPECT_EQ(job.Results[0].ExitCode, 1);
  // Completed means ended, not succeeded: the failed pull is listed here, while rm and run, which
  // were never started, stay in PhasesRemaining.
  EXPECT_EQ(job.PhasesCompleted, (std::vector<DeployPhase>{DeployPhase::Pull}));
  EXPECT_EQ(job.PhasesRemaining, (std::vector<DeployPhase>{DeployPhase::Rm, DeployPhase::Run}));
  EXPECT_TRUE(job.CompletedAt);
  // The fixture uses the real clock, so only a lower bound can be checked.
  EXPECT_GT(job.ElapsedSeconds, 0);
  EXPECT_EQ(docker.argLists(), (Args{{"pull", "nginx"}}));
}

TEST_F(DeployRuns, FailedRemoveDoesNotStopTheJob) {
  docker.reply("pull.out", "latest: Pulling from library/nginx\n");
  docker.reply("rm.err", "Error response from daemon: No such container: web\n");
  // Nothing to remove is the normal case for a first deploy, so a failing rm is recorded in the
  // results but neither fails the job nor sets a reason.
  docker.reply("rm.status", "1");
  docker.reply("run.out", "3f4b2c1d9e8a\n");
  DeployJob job = runJob({"nginx", "web", {}, "", "unless-stopped"});
  EXPECT_EQ(toString(job.Status), "success");
  EXPECT_EQ(job.FailureReason, "");
  ASSERT_EQ(job.Results.size(), 3u);
  EXPECT_FALSE(job.Results[1].Success);
  EXPECT_EQ(job.Results[1].Stderr, "Error response from daemon: No such container: web\n");
  // Command is the program and its arguments joined with spaces, for reading. docker itself
  // receives them as separate arguments, as the list below shows.
  EXPECT_EQ(job.Results[2].Command, "docker run -d --name web --restart unless-stopped nginx");
  EXPECT_EQ(job.Results[2].Stdout, "3f4b2c1d9e8a\n");
  EXPECT_EQ(docker.argLists(), (Args{{"pull", "nginx"},
                                     {"rm", "-f", "web"},
                                     {"run", "-d", "--name", "web", "--restart", "unless-stopped", "nginx"}}));
}

// A deploy replaces whatever container holds the name: the status and the log say which one went.
TEST_F(DeployRuns, TheRemovedContainerIsNamed) {
  test::LogCapture log;
  docker.reply("rm.out", "web\n");
  DeployJob job = runJob({"nginx", "web", {}, "", "unless-stopped"});
  ASSERT_EQ(toString(job.Status), "success");
  ToolOutcome status = handleDeploymentStatus(manager, {{"job_id", job.ID}});
  // The bare name, without the newline that docker prints after it.
  EXPECT_EQ(status.data.at("removed_container"), json::value("web"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[DEPLOY] Job " + job.ID + " removed existing container \"web\""});

  // No container of that name: nothing removed, nothing said.
  docker.reply("rm.out", "");
  docker.reply("rm.err", "Error response from daemon: No such container: web\n");
  docker.reply("rm.status", "1");
  DeployJob fresh = runJob({"nginx", "web", {}, "", "unless-stopped"});
  // The key is left out rather than set to null, so its presence alone tells that a container was
  // replaced.
  EXPECT_FALSE(handleDeploymentStatus(manager, {{"job_id", fresh.ID}}).data.as_object().contains("removed_container"));
  // Still the single line of the first job; the second deploy logged nothing.
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(DeployRuns, RunFailure) {
  docker.reply("run.err", "docker: Error response from daemon: port is already allocated.\n");
  docker.reply("run.status", "125");
  DeployJob job = runJob({"nginx", "web", {{80, 80}}, "", "no"});
  EXPECT_EQ(toString(job.Status), "failed");
  EXPECT_EQ(job.FailureReason, "run failed: docker: Error response from daemon: port is already allocated.\n");
  EXPECT_EQ(job.Results.back().ExitCode, 125);
  // Unlike after a failed pull nothing remains, because run is the last phase and it did end.
  EXPECT_TRUE(job.PhasesRemaining.empty());
}

TEST_F(DeployRuns, PhaseKilledAtItsTimeOut) {
  // 5 s against the 200 ms limit below. The fake is killed while it sleeps, before it gets to
  // write its stderr.
  docker.reply("pull.sleep", "5");
  docker.reply("pull.err", "never written\n");
  // The job's own time-outs, shortened.
  auto shortened = [](DeployPhase phase, const std::string& program, const std::vector<std::string>& arguments,
                      std::chrono::milliseconds) { return runDeployPhase(phase, program, arguments, 200ms); };
  DeployJob job = runJob({"nginx", "web", {}, "", "always"}, shortened);
  EXPECT_EQ(toString(job.Status), "failed");
  // With nothing on stderr the reason is just the prefix; the time-out shows only in the exit code
  // -1.
  EXPECT_EQ(job.FailureReason, "pull failed: ");
  EXPECT_EQ(job.Results[0].ExitCode, -1);
  EXPECT_FALSE(job.Results[0].Success);

  // A program that cannot be started also gives -1 instead of throwing, and Command still tells
  // what was tried.
  DeployPhaseResult missing = runDeployPhase(DeployPhase::Pull, "luma-no-such-program", {"pull", "x"}, 1s);
  EXPECT_EQ(missing.ExitCode, -1);
  EXPECT_EQ(missing.Command, "luma-no-such-program pull x");
}

TEST(DeployTools, RequestsAndStatus) {
  FakeDocker docker;
  test::FakeClock clock;
  DeployJobManager manager(clock);
  // Deferred, so that the first job stays pending while the second request arrives.
  Launcher tasks(/*deferred=*/true);

  ToolOutcome invalid = handleDeployContainer(manager, {}, args(R"({"image":"nginx"})"), tasks.launcher());
  EXPECT_EQ(invalid.message, R"(containerName "" is not a valid container name)");
  EXPECT_TRUE(docker.calls().empty());  // checked before the engine

  // Empty values get their defaults: the status below shows the policy as unless-stopped, the
  // empty port list as null and no envFilePath key.
  ToolOutcome first = handleDeployContainer(
      manager, {}, args(R"({"image":"nginx","containerName":"web","ports":[],"restartPolicy":""})"), tasks.launcher());
  ASSERT_TRUE(first.ok) << first.message;
  EXPECT_EQ(json::writeTrusted(first.data), R"({"job_id":"deploy-1750000000-1"})");
  ToolOutcome status = handleDeploymentStatus(manager, args(R"({"job_id":"deploy-1750000000-1"})"));
  EXPECT_EQ(
      json::writeTrusted(status.data),
      R"({"job_id":"deploy-1750000000-1","input":{"image":"nginx","containerName":"web","ports":null,)"
      R"("restartPolicy":"unless-stopped"},"status":"pending","current_phase":"","phases_completed":[],)"
      R"("phases_remaining":["pull","rm","run"],"started_at":"2025-06-15T15:06:40Z","elapsed_seconds":0,"results":[]})");

  // A different container name makes no difference: one job in flight blocks every other deploy on
  // the host.
  ToolOutcome second =
      handleDeployContainer(manager, {}, args(R"({"image":"redis","containerName":"cache"})"), tasks.launcher());
  EXPECT_EQ(second.message, "a deploy is already in progress on this host");

  // A failing pull ends the job after one docker command, which keeps the list below short and
  // frees the manager for the third request.
  docker.reply("pull.status", "1");
  tasks.runPending();
  EXPECT_EQ(toString(manager.getJob("deploy-1750000000-1")->Status), "failed");
  // The first list holds the image prefixes and the second the env file directories, where empty
  // means no restriction.
  ToolOutcome third = handleDeployContainer(manager, ContainerDeployConfig{{"apps/"}, {}},
                                            args(R"({"image":"apps/web:2","containerName":"web"})"), tasks.launcher());
  // Number 2, not 4: the invalid and the blocked request used up no id.
  EXPECT_EQ(json::writeTrusted(third.data), R"({"job_id":"deploy-1750000000-2"})");
  // The invalid request ran nothing. The blocked one did run "info", so the engine is checked
  // before the job in flight. The third job is never run, which leaves its "info" as the last
  // entry.
  EXPECT_EQ(docker.argLists(), (Args{{"info"}, {"info"}, {"pull", "nginx"}, {"info"}}));

  for (const char* bad : {R"({})", R"({"job_id":""})", R"({"job_id":12})"}) {
    EXPECT_EQ(handleDeploymentStatus(manager, args(bad)).message, "job_id is required");
  }
  EXPECT_EQ(handleDeploymentStatus(manager, args(R"({"job_id":"deploy-1-9"})")).message,
            R"(job "deploy-1-9" not found)");
}

TEST(DeployTools, EnvFileOutsideTheAllowedDirectoriesRunsNothing) {
  FakeDocker docker;
  test::TempDir root;
  root.write("env/app.env", "A=1\n");
  DeployJobManager manager;
  ContainerDeployConfig policy{{}, {root.path() + "/env"}};
  // The launcher fails the test if it is called. The refusal comes before the engine check too, so
  // docker is not run at all.
  ToolOutcome out = handleDeployContainer(
      manager, policy, args(R"({"image":"nginx","containerName":"web","envFilePath":"/etc/shadow"})"),
      [](std::function<void()>) { FAIL() << "no job expected"; });
  EXPECT_EQ(out.message, R"(envFilePath "/etc/shadow" is outside container_deploy.allowed_env_file_dirs)");
  EXPECT_TRUE(docker.calls().empty());
  EXPECT_FALSE(manager.hasInFlightJob());
}

TEST(DeployTools, EngineDown) {
  FakeDocker docker;
  docker.stopEngine();
  DeployJobManager manager;
  ToolOutcome out = handleDeployContainer(manager, {}, args(R"({"image":"nginx","containerName":"web"})"),
                                          [](std::function<void()>) { FAIL() << "no job expected"; });
  EXPECT_EQ(out.message, "Docker engine is not running. Please start the Docker daemon (dockerd) and try again.");
  // Creating the job before the engine check would leave one pending that nobody runs, and it
  // would block every later deploy.
  EXPECT_FALSE(manager.hasInFlightJob());
}

TEST(DeployTools, TaskThatCannotStartFailsItsJob) {
  FakeDocker docker;
  DeployJobManager manager;
  // std::thread throws this error when the system cannot create another thread. The job already
  // exists at that point, so the handler has to catch the error and finish the job as failed.
  auto broken = [](std::function<void()>) { throw std::system_error(EAGAIN, std::generic_category(), "thread"); };
  ToolOutcome out = handleDeployContainer(manager, {}, args(R"({"image":"nginx","containerName":"web"})"), broken);
  EXPECT_FALSE(out.ok);
  EXPECT_FALSE(manager.hasInFlightJob());  // a later deploy is not blocked
}

TEST(DeployConcurrency, OneJobOfManyCreators) {
  // A race shows only with some timings, so it is tried many times, each round with a new manager.
  for (int round = 0; round < 50; ++round) {
    DeployJobManager manager;
    constexpr int kThreads = 6;
    // Holds every thread until all six have arrived, so that they reach the manager as close
    // together as possible.
    std::latch start(kThreads);
    std::atomic<int> created{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        // Looking for a job in flight and creating one must be a single step. As two separate
        // calls, several threads could all see none and each create a job.
        if (manager.createJobUnlessInFlight({"nginx", "web", {}, "", "no"})) ++created;
        (void)manager.hasInFlightJob();
      });
    }
    // The threads refer to the locals of this round, so they must have ended before those are
    // destroyed.
    for (auto& t : threads) t.join();
    ASSERT_EQ(created.load(), 1) << "round " << round;
  }
}

TEST(DeployConcurrency, TwoRequestsOneJob) {
  FakeDocker docker;
  // Keeps the accepted job in flight for half a second, so that the other request meets it still
  // running.
  docker.reply("pull.sleep", "0.5");
  DeployJobManager manager;
  Launcher tasks;
  std::latch start(2);
  // Sized in advance: each thread writes only its own element, and the vector does not move, so no
  // lock is needed.
  std::vector<ToolOutcome> outcomes(2);
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      outcomes[i] =
          handleDeployContainer(manager, {}, args(R"({"image":"nginx","containerName":"web"})"), tasks.launcher());
    });
  }
  for (auto& t : callers) t.join();
  int accepted =
      static_cast<int>(std::count_if(outcomes.begin(), outcomes.end(), [](const ToolOutcome& o) { return o.ok; }));
  EXPECT_EQ(accepted, 1);
  for (const ToolOutcome& o : outcomes) {
    if (!o.ok) {
      EXPECT_EQ(o.message, "a deploy is already in progress on this host");
    }
  }
  // Status reads race with the job's own updates.
  std::string id = std::string(outcomes[outcomes[0].ok ? 0 : 1].data.at("job_id").as_string());
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(handleDeploymentStatus(manager, args(R"({"job_id":")" + id + R"("})")).ok);
  // The final status can be read only after the job's thread has ended; until then it could still
  // be "running".
  tasks.joinAll();
  EXPECT_EQ(toString(manager.getJob(id)->Status), "success");
}

}  // namespace
}  // namespace luma
