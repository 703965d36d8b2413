/*
 * Answers questions about docker containers by running the docker command line and turning its
 * output into JSON. Each handler checks that the engine answers, runs its command, and then either
 * fails with the run's error or builds the result. The two that take a container name first turn
 * away one that docker would read as an option.
 */
#include "tools/containers.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/format.h"
#include "tools/inspect_redaction.h"

namespace luma {

namespace {

ToolOutcome engineDown() { return toolFailure(std::string(kDockerNotRunningMessage)); }

// A container argument that docker would take for an option.
std::optional<ToolOutcome> refuseOptionLike(const std::string& container) {
  // An empty name passes: the handlers report it with a message of their own, after the engine
  // check.
  if (!container.empty() && container.front() == '-') {
    return toolFailure(fmt::format("Invalid container name or ID: {}", quote(container)));
  }
  return std::nullopt;
}

}  // namespace

ToolOutcome handleListContainers(const json::object& arguments) {
  if (!isDockerRunning()) return engineDown();
  bool all = getStringParam(arguments, "all", "") == "true";
  process::RunResult run = runDocker(dockerPsCommand(all), process::Capture::Stdout);
  if (!run.ok()) return toolFailure(fmt::format("Failed to list containers: {}", run.error->message()));

  json::array containers;
  for (const ContainerInfo& c : parseContainerList(run.output)) containers.push_back(toJSON(c));
  // Taken before the array is moved into `data`, after which its size can no longer be relied on.
  size_t count = containers.size();
  json::object data;  // sorted keys
  data["containers"] = std::move(containers);
  data["count"] = count;
  return toolSuccess(std::move(data));
}

ToolOutcome handleContainerStatus(const json::object& arguments) {
  return handleContainerStatus(arguments, kContainerStatusTimeout);
}

ToolOutcome handleContainerStatus(const json::object& arguments, std::chrono::milliseconds sharedTimeout) {
  std::string container = getStringParam(arguments, "container", "");
  if (auto refused = refuseOptionLike(container)) return *refused;
  if (!isDockerRunning()) return engineDown();
  if (container.empty()) return toolFailure("Container name or ID required");

  // One time-out for both runs: what inspect uses is lost to stats.
  process::Deadline deadline = process::deadlineAfter(sharedTimeout);
  // With the usual 10 s, an inspect that takes 8 leaves stats 2.
  process::RunResult inspect = runDocker(dockerInspectCommand(container), process::Capture::Stdout, deadline);
  if (!inspect.ok()) return toolFailure(fmt::format("Container not found or error: {}", inspect.error->message()));
  process::RunResult stats = runDocker(dockerStatsCommand(container), process::Capture::Stdout, deadline);

  json::object data;
  data["inspect"] = redactInspectEnv(inspect.output);
  if (stats.ok()) {
    if (std::optional<ContainerStats> parsed = parseContainerStats(stats.output)) data["stats"] = toJSON(*parsed);
  }
  return toolSuccess(std::move(data));
}

ToolOutcome handleContainerLogs(const json::object& arguments) {
  std::string container = getStringParam(arguments, "container", "");
  if (auto refused = refuseOptionLike(container)) return *refused;
  if (!isDockerRunning()) return engineDown();
  if (container.empty()) return toolFailure("Container name or ID required");

  int64_t lines = getIntParam(arguments, "lines", 50);
  std::string count = getStringParam(arguments, "tail", "");
  // Without "tail" the default gives "50". With "tail" set to "all", docker gets "all" while the
  // result's "lines" still reports the integer argument or its default.
  if (count.empty()) count = std::to_string(lines);
  bool timestamps = getStringParam(arguments, "timestamps", "") == "true";

  // docker logs replays the container's standard output and standard error on its own two streams,
  // so both are captured into one text; a stdout-only capture would lose what programs log to
  // standard error.
  process::RunResult run = runDocker(dockerLogsCommand(count, timestamps, container), process::Capture::Combined);
  if (!run.ok()) return toolFailure(fmt::format("Failed to get logs: {}", run.error->message()));

  json::object data;  // sorted keys
  data["container"] = container;
  data["lines"] = lines;
  data["logs"] = std::move(run.output);
  return toolSuccess(std::move(data));
}

}  // namespace luma
