// The deploy tools: deploy_container checks a request and starts a background job that pulls
// the image, removes any container of the same name and runs the new container;
// deployment_status reports on a job. At most one job is pending or running on the host.
//
// A job runs on a task of its own (a detached thread unless the caller launches it otherwise)
// and is the only writer of its job record after creation; it takes the manager's write lock
// only for each bookkeeping step, never while docker runs. Failures inside a job are recorded in
// the job ("failed", "pull failed: <stderr>", "run failed: <stderr>"), never returned to the
// caller of deploy_container. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "tools/deploy_jobs.h"
#include "tools/tool_outcome.h"

namespace luma {

inline constexpr int kMaxPortMappings = 10;
inline constexpr std::string_view kDefaultRestartPolicy = "unless-stopped";

// The arguments of deploy_container as read (texts that are not JSON strings read as empty;
// "ports" counts only as an array, and each object in it gives one mapping whose ports are read
// with getIntParam, default 0; other elements are skipped). The restart policy is as given.
DeployContainerInput readDeployArguments(const json::object& arguments);

// The checks of a deploy request, in order; the first that fails gives the error:
// "image is required", "image contains disallowed characters" (also for an image that begins
// with "-", which docker would read as an option), "image %q does not match any allowed prefix
// in container_deploy.allowed_image_prefixes" (an entry admits an image that starts with it only
// at a boundary: the entry ends in "/", ":" or "@", or the image ends right after it, or its next
// character is one of these; an empty entry admits every image), "containerName %q is not a valid container name",
// "too many port mappings: %d exceeds maximum of %d", "ports[%d].hostPort %d is out of range
// 1-65535", "ports[%d].containerPort %d is out of range 1-65535", "restartPolicy %q is not one
// of no|always|on-failure|unless-stopped", "envFilePath must be an absolute path".
Status validateDeployInput(const std::vector<std::string>& allowedPrefixes, std::string_view image,
                           std::string_view containerName, const std::vector<PortMapping>& ports,
                           std::string_view envFilePath, std::string_view restartPolicy);

// The container that an Rm phase removed: what docker printed on standard output for a
// successful `rm -f`, trimmed; nothing when the phase failed or printed nothing (no container of
// that name existed).
std::optional<std::string> removedContainer(const DeployPhaseResult& rm);

// The env file that docker is to read. With no allowed directories (or no env file) the path as
// given. Otherwise its real path (symbolic links and "." / ".." resolved), which must exist and
// lie inside one of the directories (themselves resolved; whole path components only), else
// "envFilePath %q is outside container_deploy.allowed_env_file_dirs". The resolved path is what
// docker gets, so a link swapped after the check cannot lead it elsewhere.
Result<std::string> resolveEnvFile(const std::vector<std::string>& allowedDirs, const std::string& envFilePath);

// Runs `program` with `arguments` (no shell) until `timeout`, capturing standard output and
// standard error apart, and records the outcome. A failed run is recorded, never an error.
DeployPhaseResult runDeployPhase(DeployPhase phase, const std::string& program,
                                 const std::vector<std::string>& arguments, std::chrono::milliseconds timeout);

// What runs one phase: runDeployPhase, or a stand-in in tests.
using DeployPhaseRunner =
    std::function<DeployPhaseResult(DeployPhase phase, const std::string& program,
                                    const std::vector<std::string>& arguments, std::chrono::milliseconds timeout)>;

// The body of a job's task: pull, rm, run with the bookkeeping after each phase. An unknown id
// ends it at once.
void runDeployJob(DeployJobManager& manager, const std::string& jobID,
                  const DeployPhaseRunner& runPhase = runDeployPhase);

// Ends the job in one update: status, current phase Done, the reason, CompletedAt and
// ElapsedSeconds from one reading of the clock.
void finishDeployJob(DeployJobManager& manager, const std::string& jobID, DeployStatus status, std::string reason);

// Starts a job's task. The default detaches a thread.
using DeployTaskLauncher = std::function<void(std::function<void()> task)>;
void launchDetached(std::function<void()> task);

// deploy_container: reads and validates the request (the image prefixes and env file
// directories of `policy`), runs the engine check, creates the job
// unless one is in flight ("a deploy is already in progress on this host"), starts its task and
// succeeds with {"job_id": id}.
ToolOutcome handleDeployContainer(DeployJobManager& manager, const ContainerDeployConfig& policy,
                                  const json::object& arguments, const DeployTaskLauncher& launch = launchDetached);

// deployment_status: a copy of the job named by "job_id", taken under the read lock, plus
// "removed_container" (last key) when its rm phase removed a container. Fails with
// "job_id is required" or "job %q not found".
ToolOutcome handleDeploymentStatus(const DeployJobManager& manager, const json::object& arguments);

}  // namespace luma
