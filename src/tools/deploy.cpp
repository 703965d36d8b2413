/*
 * Replaces a named container with a new one as a background job, and reports on such jobs.
 * handleDeployContainer checks the request, records a job in the DeployJobManager and hands
 * runDeployJob to a launcher, so the caller gets a job id while the work goes on. runDeployJob
 * pulls the image, removes the old container and starts the new one, each step through runPhase.
 * The manager's record links the two sides: the job writes progress with updateJob, and
 * handleDeploymentStatus reads it with getJob. A job has to end in finishDeployJob, as an
 * unfinished one blocks later deploys.
 */
#include "tools/deploy.h"

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/call_control.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/process.h"
#include "base/process_groups.h"
#include "base/utf8.h"
#include "tools/docker_cli.h"

namespace luma {

namespace {

// RE2 takes its own string view type (absl::string_view from RE2 2023 on, which Debian's abseil
// keeps distinct from std::string_view): built from pointer and size it compiles against both.
re2::StringPiece asPiece(std::string_view s) { return {s.data(), s.size()}; }

// One to 128 characters, the first a letter or digit, so an accepted name cannot be taken for an
// option. RE2's $ matches only at the very end of the text, which refuses "web" followed by a
// newline.
const RE2& containerNamePattern() {
  static const RE2 re("^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,127}$");
  return re;
}

const RE2& disallowedImageChars() {
  static const RE2 re(R"([;&|$`<>\s])");
  return re;
}

constexpr std::array<std::string_view, 4> kValidRestartPolicies = {"no", "always", "on-failure", "unless-stopped"};

// White space as Unicode defines it, for the "image is required" check. Unlike the ASCII sets of
// base/strings.h (right for the program output and kernel files they frame), this decodes UTF-8:
// an image given as nothing but no-break or other Unicode spaces is client text that is empty
// in all but bytes, and must be refused as missing rather than handed to docker as a name.
bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// True for empty text too, which is what lets validateDeployInput call image.front() after this
// check. Steps by whole decoded characters, since a no-break space takes two bytes in UTF-8.
bool isBlank(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    utf8::Rune r = utf8::decodeRune(text, pos);
    if (!isUnicodeSpace(r.code)) return false;
    pos += r.width;
  }
  return true;
}

// An allowed prefix admits an image only at a boundary of the reference: the entry ends with a
// separator, or the image ends right after it, or a separator follows it. "nginx" admits
// "nginx:1.25" but not "nginx-evil"; "registry.example.com" not "registry.example.com.evil.net/x".
bool isSeparator(char c) { return c == '/' || c == ':' || c == '@'; }

// The order of the tests matters: an empty prefix, which admits every image, has to be settled
// before back() is called, and an equal length before image[prefix.size()] is read. For "nginx"
// and "nginx-evil" the last line looks at index 5, finds '-' and refuses.
bool matchesImagePrefix(std::string_view image, std::string_view prefix) {
  if (!image.starts_with(prefix)) return false;
  if (prefix.empty() || isSeparator(prefix.back()) || image.size() == prefix.size()) return true;
  return isSeparator(image[prefix.size()]);
}

bool inPortRange(int64_t port) { return port >= 1 && port <= 65535; }

std::string joinCommand(const std::string& program, const std::vector<std::string>& arguments) {
  std::string text = program;
  for (const std::string& a : arguments) {
    text += ' ';
    text += a;
  }
  return text;
}

// The program and arguments of a docker command, run as one phase.
DeployPhaseResult runPhase(const DeployPhaseRunner& runner, DeployPhase phase, const DockerCommand& command) {
  std::vector<std::string> arguments(command.argv.begin() + 1, command.argv.end());
  DeployPhaseResult result = runner(phase, command.argv.front(), arguments, command.timeout);
  // Cut once, here: every later reader sees the stored form.
  result.Stdout = keepLastOutput(std::move(result.Stdout), kMaxPhaseOutputBytes, result.StdoutDropped);
  result.Stderr = keepLastOutput(std::move(result.Stderr), kMaxPhaseOutputBytes, result.StderrDropped);
  result.StdoutDropped = result.StderrDropped = 0;
  return result;
}

// The bookkeeping after a phase: its result and name recorded, the first remaining phase dropped.
void recordPhaseEnd(DeployJobManager& manager, const std::string& jobID, DeployPhaseResult result) {
  manager.updateJob(jobID, [&](DeployJob& job) {
    job.PhasesCompleted.push_back(result.Phase);
    job.Results.push_back(std::move(result));
    // Relies on PhasesRemaining being in running order, so that the first entry is the phase that
    // just ended. Erasing from an empty vector would be undefined.
    if (!job.PhasesRemaining.empty()) job.PhasesRemaining.erase(job.PhasesRemaining.begin());
  });
}

void setCurrentPhase(DeployJobManager& manager, const std::string& jobID, DeployPhase phase) {
  manager.updateJob(jobID, [&](DeployJob& job) { job.CurrentPhase = phase; });
}

}  // namespace

// The trim takes off the line end, so "web" and a newline give "web". The log line and the status
// reply both use this test, so they agree on whether a container was removed.
std::optional<std::string> removedContainer(const DeployPhaseResult& rm) {
  if (rm.Phase != DeployPhase::Rm || !rm.Success) return std::nullopt;
  std::string_view name = trim(rm.Stdout, kASCIISpace);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

DeployContainerInput readDeployArguments(const json::object& arguments) {
  DeployContainerInput input;
  input.Image = getStringParam(arguments, "image", "");
  input.ContainerName = getStringParam(arguments, "containerName", "");
  input.EnvFilePath = getStringParam(arguments, "envFilePath", "");
  input.RestartPolicy = getStringParam(arguments, "restartPolicy", "");
  auto ports = arguments.find("ports");
  if (ports != arguments.end() && ports->value().is_array()) {
    for (const json::value& element : ports->value().get_array()) {
      // Skipped elements do not count: for ports ["x", {"hostPort": 0}] the mapping lands at index
      // 0, and the error names ports[0].
      if (!element.is_object()) continue;
      const json::object& mapping = element.get_object();
      // A missing port becomes 0, which validateDeployInput refuses as out of range.
      input.Ports.push_back(PortMapping{getIntParam(mapping, "hostPort", 0), getIntParam(mapping, "containerPort", 0)});
    }
  }
  return input;
}

// Looks at text alone and stops at the first problem, so the order of the checks decides which
// message the client sees. The file system is left to resolveEnvFile.
Status validateDeployInput(const std::vector<std::string>& allowedPrefixes, std::string_view image,
                           std::string_view containerName, const std::vector<PortMapping>& ports,
                           std::string_view envFilePath, std::string_view restartPolicy) {
  if (isBlank(image)) return Error("image is required");
  // An image that begins with "-" would reach docker as an option.
  if (RE2::PartialMatch(asPiece(image), disallowedImageChars()) || image.front() == '-') {
    return Error("image contains disallowed characters");
  }
  if (!allowedPrefixes.empty()) {
    bool allowed = false;
    for (const std::string& prefix : allowedPrefixes) {
      if (matchesImagePrefix(image, prefix)) {
        allowed = true;
        break;
      }
    }
    if (!allowed) {
      return Error(fmt::format("image {} does not match any allowed prefix in container_deploy.allowed_image_prefixes",
                               quote(image)));
    }
  }
  if (!RE2::PartialMatch(asPiece(containerName), containerNamePattern())) {
    return Error(fmt::format("containerName {} is not a valid container name", quote(containerName)));
  }
  if (ports.size() > static_cast<size_t>(kMaxPortMappings)) {
    return Error(fmt::format("too many port mappings: {} exceeds maximum of {}", ports.size(), kMaxPortMappings));
  }
  for (size_t i = 0; i < ports.size(); ++i) {
    if (!inPortRange(ports[i].HostPort)) {
      return Error(fmt::format("ports[{}].hostPort {} is out of range 1-65535", i, ports[i].HostPort));
    }
    if (!inPortRange(ports[i].ContainerPort)) {
      return Error(fmt::format("ports[{}].containerPort {} is out of range 1-65535", i, ports[i].ContainerPort));
    }
  }
  // The match is exact: "on-failure" passes, "on-failure:3" and "Always" do not. An empty policy
  // is checked as the default, which handleDeployContainer later writes into the input.
  std::string_view policy = restartPolicy.empty() ? kDefaultRestartPolicy : restartPolicy;
  bool knownPolicy = false;
  for (std::string_view valid : kValidRestartPolicies) knownPolicy = knownPolicy || policy == valid;
  if (!knownPolicy) {
    return Error(
        fmt::format("restartPolicy {} is not one of no|always|on-failure|unless-stopped", quote(restartPolicy)));
  }
  if (!envFilePath.empty() && envFilePath.front() != '/') return Error("envFilePath must be an absolute path");
  return {};
}

// Expects the absolute path that validateDeployInput has let through. With directories configured,
// symbolic links are resolved first, so a link inside an allowed directory that points elsewhere
// is refused; with none configured the path is returned as given, whether or not the file exists.
Result<std::string> resolveEnvFile(const std::vector<std::string>& allowedDirs, const std::string& envFilePath) {
  if (allowedDirs.empty() || envFilePath.empty()) return envFilePath;
  auto outside = [&] {
    return Error(fmt::format("envFilePath {} is outside container_deploy.allowed_env_file_dirs", quote(envFilePath)));
  };
  std::error_code ec;
  // canonical fails for a file that does not exist, and the client then gets the same "outside"
  // message.
  std::filesystem::path real = std::filesystem::canonical(envFilePath, ec);
  if (ec) return outside();
  for (const std::string& dir : allowedDirs) {
    if (!std::filesystem::path(dir).is_absolute()) continue;  // never relative to the working directory
    std::filesystem::path realDir = std::filesystem::canonical(dir, ec);
    if (ec) continue;
    // Whole path components only: /etc/luma/env admits /etc/luma/env/app.env, not /etc/luma/env2/x.
    auto [dirEnd, fileAt] = std::mismatch(realDir.begin(), realDir.end(), real.begin(), real.end());
    // The first half means that each component of the directory was matched, the second that the
    // path goes on below it, so the directory itself is refused. The resolved path is returned
    // because it is the one that was compared.
    if (dirEnd == realDir.end() && fileAt != real.end()) return real.string();
  }
  return outside();
}

DeployPhaseResult runDeployPhase(DeployPhase phase, const std::string& program,
                                 const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  process::RunResult run =
      process::run(argv, process::deadlineAfter(timeout),
                   {.capture = process::Capture::Separate, .outputCap = kMaxPhaseOutputBytes, .keepTail = true});

  DeployPhaseResult result;
  result.Phase = phase;
  result.Command = joinCommand(program, arguments);
  result.Stdout = std::move(run.output);
  result.Stderr = std::move(run.errorOutput);
  result.ExitCode = run.ending == process::Ending::Exited ? run.exitCode : -1;
  result.Success = run.ok();
  // The amount that capture already discarded travels with the result, so that runPhase can pass
  // it on when it cuts the text to its stored form.
  result.StdoutDropped = run.outputDropped;
  result.StderrDropped = run.errorOutputDropped;
  return result;
}

// CurrentPhase becomes Done for failures too; Status tells them apart. The elapsed time comes from
// the steady clock, so setting the system clock during a deploy does not distort it.
void finishDeployJob(DeployJobManager& manager, const std::string& jobID, DeployStatus status, std::string reason) {
  auto now = manager.clock().now();
  auto steadyNow = manager.clock().steadyNow();
  manager.updateJob(jobID, [&](DeployJob& job) {
    job.Status = status;
    job.CurrentPhase = DeployPhase::Done;
    job.FailureReason = std::move(reason);
    job.CompletedAt = now;
    job.ElapsedSeconds = std::chrono::duration<double>(steadyNow - job.StartedSteady).count();
  });
}

void runDeployJob(DeployJobManager& manager, const std::string& jobID, const DeployPhaseRunner& runPhaseWith) {
  std::optional<DeployJob> job = manager.getJob(jobID);
  if (!job) return;
  // Held until the function returns, so it spans all three phases and the closing bookkeeping.
  process::HostChangeScope changing("deploy job " + jobID);
  const DeployContainerInput& input = job->Input;

  manager.updateJob(jobID, [](DeployJob& j) {
    j.Status = DeployStatus::Running;
    j.CurrentPhase = DeployPhase::Pull;
  });
  DeployPhaseResult pull = runPhase(runPhaseWith, DeployPhase::Pull, dockerPullCommand(input.Image));
  bool pulled = pull.Success;
  std::string pullErrors = pull.Stderr;
  recordPhaseEnd(manager, jobID, std::move(pull));
  // Pull runs first for the sake of this return: when the image cannot be fetched, rm has not run
  // and the existing container stays in place.
  if (!pulled) {
    finishDeployJob(manager, jobID, DeployStatus::Failed, "pull failed: " + pullErrors);
    return;
  }

  // The container of that name may not exist: the outcome of rm does not matter. When one was
  // removed (docker names it on standard output), the log says so: a deploy replaces whatever
  // container holds the name.
  setCurrentPhase(manager, jobID, DeployPhase::Rm);
  DeployPhaseResult rm = runPhase(runPhaseWith, DeployPhase::Rm, dockerRemoveCommand(input.ContainerName));
  if (std::optional<std::string> removed = removedContainer(rm)) {
    log::print("[DEPLOY] Job {} removed existing container {}", jobID, quote(*removed));
  }
  recordPhaseEnd(manager, jobID, std::move(rm));

  setCurrentPhase(manager, jobID, DeployPhase::Run);
  std::vector<PublishedPort> published;
  for (const PortMapping& p : input.Ports) published.push_back(PublishedPort{p.HostPort, p.ContainerPort});
  DeployPhaseResult run =
      runPhase(runPhaseWith, DeployPhase::Run,
               dockerRunCommand(input.ContainerName, input.RestartPolicy, published, input.EnvFilePath, input.Image));
  bool started = run.Success;
  std::string runErrors = run.Stderr;
  // Run is the last phase, so the remaining list is cleared outright. The status stays Running
  // until finishDeployJob's own update, so a reader in between sees run completed on a job still
  // running.
  manager.updateJob(jobID, [&](DeployJob& j) {
    j.Results.push_back(std::move(run));
    j.PhasesCompleted.push_back(DeployPhase::Run);
    j.PhasesRemaining.clear();
  });
  if (started) {
    finishDeployJob(manager, jobID, DeployStatus::Success, "");
  } else {
    finishDeployJob(manager, jobID, DeployStatus::Failed, "run failed: " + runErrors);
  }
}

// Nobody joins the thread: whatever the task refers to must outlive it, and an exception leaving
// the task would end the process. If the thread cannot be created, std::thread throws here, which
// handleDeployContainer turns into a failed job.
void launchDetached(std::function<void()> task) { std::thread(std::move(task)).detach(); }

ToolOutcome handleDeployContainer(DeployJobManager& manager, const ContainerDeployConfig& policy,
                                  const json::object& arguments, const DeployTaskLauncher& launch) {
  DeployContainerInput input = readDeployArguments(arguments);
  Status valid = validateDeployInput(policy.AllowedImagePrefixes, input.Image, input.ContainerName, input.Ports,
                                     input.EnvFilePath, input.RestartPolicy);
  if (!valid) return toolFailure(valid.error().message());
  Result<std::string> envFile = resolveEnvFile(policy.AllowedEnvFileDirs, input.EnvFilePath);
  if (!envFile) return toolFailure(envFile.error().message());
  input.EnvFilePath = std::move(*envFile);
  if (!isDockerRunning()) return toolFailure(std::string(kDockerNotRunningMessage));

  if (input.RestartPolicy.empty()) input.RestartPolicy = kDefaultRestartPolicy;
  // Asked only once the request has passed its checks, and before a job exists, so a cancelled
  // call leaves no job behind to block the next.
  if (!beginCurrentHostChange()) return toolFailure("Deploy cancelled before it began: nothing was changed");
  // Test and creation are one call: as two steps, two requests at once could both find the host
  // free.
  std::optional<DeployJob> job = manager.createJobUnlessInFlight(std::move(input));
  if (!job) return toolFailure("a deploy is already in progress on this host");

  std::string id = job->ID;
  try {
    // The id is captured by value because this call may return before the task runs; the manager
    // is captured by reference and must outlive the task.
    launch([&manager, id] { runDeployJob(manager, id); });
  } catch (const std::exception& e) {
    // A job that never starts would stay "pending" and block every later deploy.
    std::string reason = fmt::format("failed to start the deploy task: {}", e.what());
    finishDeployJob(manager, id, DeployStatus::Failed, reason);
    return toolFailure(reason);
  }
  json::object data;
  data["job_id"] = id;
  return toolSuccess(std::move(data));
}

ToolOutcome handleDeploymentStatus(const DeployJobManager& manager, const json::object& arguments) {
  std::string id = getStringParam(arguments, "job_id", "");
  if (id.empty()) return toolFailure("job_id is required");
  std::optional<DeployJob> job = manager.getJob(id);
  if (!job) return toolFailure(fmt::format("job {} not found", quote(id)));
  json::value data = toJSON(*job);
  for (const DeployPhaseResult& result : job->Results) {
    // The key appears only when rm removed something; a job that failed at pull, or found no
    // container of that name, has none.
    if (std::optional<std::string> removed = removedContainer(result)) data.as_object()["removed_container"] = *removed;
  }
  return toolSuccess(std::move(data));
}

}  // namespace luma
