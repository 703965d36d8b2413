// The contract with the host's `docker` program, in one place: every argument list, --format
// template and time-out that the container tools, the deploy jobs and docker_disk_usage use,
// the engine check, and the parsers of docker's text output.
//
// Every run starts `docker` directly with an argument list (never through a shell); client
// values (container, count, image, name, policy, path) always travel as separate arguments.
// Each run has its own time-out at which the program's process group is killed. A run fails
// when docker cannot be started, exits with a non-zero status, or is killed; the error text is
// the process runner's ("exit status 1", "signal: killed").
//
// The parsers are pure functions over docker's output; they never fail: lines without the
// expected shape are skipped. Everything here is stateless and thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/process.h"

namespace luma {

// What every Docker-backed tool answers when the engine check fails.
inline constexpr std::string_view kDockerNotRunningMessage =
    "Docker engine is not running. Please start the Docker daemon (dockerd) and try again.";

// One run of docker: the whole argument list (argv[0] is "docker") and its time-out.
struct DockerCommand {
  std::vector<std::string> argv;
  std::chrono::milliseconds timeout;
};

// A published port of a deploy request, as "-p HOST:CONTAINER".
struct PublishedPort {
  int64_t hostPort = 0;
  int64_t containerPort = 0;
};

inline constexpr std::string_view kDockerProgram = "docker";
// container_status runs inspect and stats under this one shared time-out.
inline constexpr std::chrono::milliseconds kContainerStatusTimeout{10'000};

DockerCommand dockerInfoCommand();                          // info, 5 s
DockerCommand dockerPsCommand(bool all);                    // ps --format <six fields> [-a], 10 s
DockerCommand dockerInspectCommand(std::string container);  // inspect --type container C, 10 s (shared)
DockerCommand dockerStatsCommand(std::string container);    // stats --no-stream --format ... C
DockerCommand dockerLogsCommand(std::string count, bool timestamps, std::string container);  // 15 s
DockerCommand dockerPortsCommand();                   // ps --format {{.Names}}|{{.Ports}}, 10 s
DockerCommand dockerSystemDfCommand();                // system df -v, 30 s
DockerCommand dockerPullCommand(std::string image);   // pull IMAGE, 300 s
DockerCommand dockerRemoveCommand(std::string name);  // rm -f NAME, 30 s
// run -d --name NAME --restart POLICY [-p H:C]... [--env-file PATH] IMAGE, 60 s
DockerCommand dockerRunCommand(std::string name, std::string restartPolicy, const std::vector<PublishedPort>& ports,
                               std::string envFilePath, std::string image);

// Runs `command` until its own time-out, or until `deadline` when one is given (runs that share
// a time-out). Captures as `capture` says.
process::RunResult runDocker(const DockerCommand& command, process::Capture capture);
process::RunResult runDocker(const DockerCommand& command, process::Capture capture, process::Deadline deadline);

// The engine check: `docker info` exits with status 0 within 5 s (output discarded). No for a
// non-zero exit, a time-out, or a host without docker.
bool isDockerRunning();

// `docker system df -v` (30 s): its standard output, unparsed; the run's error on failure.
Result<std::string> dockerSystemDiskUsage();

// One row of `docker ps` with the six-field format.
struct ContainerInfo {
  std::string ID;
  std::string Name;
  std::string Image;
  std::string Status;
  std::string State;
  std::string Created;
};
json::value toJSON(const ContainerInfo& c);

// The rows of a `docker ps` listing: output trimmed, split at "\n", empty lines skipped, each
// line split at every "|"; lines of fewer than six parts are skipped, parts after the sixth
// ignored, parts kept untrimmed.
std::vector<ContainerInfo> parseContainerList(std::string_view output);

// The five fields of a `docker stats --no-stream` line, untrimmed.
struct ContainerStats {
  std::string CPU;
  std::string Memory;
  std::string MemPercent;
  std::string NetIO;
  std::string BlockIO;
};
// {"block_io","cpu","mem_pct","memory","net_io"} (sorted keys).
json::value toJSON(const ContainerStats& s);

// The output trimmed and split at every "|": the first five parts, or nothing when there are
// fewer than five.
std::optional<ContainerStats> parseContainerStats(std::string_view output);

// A line of the ports listing: the container's name and its ports column.
struct ContainerPorts {
  std::string Name;
  std::string Ports;
};

// The lines of `docker ps --format {{.Names}}|{{.Ports}}`: output trimmed, split at "\n",
// each line split at its first "|"; lines without "|" or with an empty ports text skipped.
std::vector<ContainerPorts> parsePortsListing(std::string_view output);

// A port published on all host addresses (0.0.0.0 or [::]), as the ports column shows it.
struct PortBinding {
  std::string HostPort;
  std::string ContainerPort;
  std::string Protocol;  // "tcp" or "udp"
};

// Every binding of a ports column on the IPv4 or IPv6 any-address, left to right; bindings on
// other addresses (127.0.0.1) and exposed but unpublished ports are not bindings.
std::vector<PortBinding> parseAnyAddressBindings(std::string_view portsColumn);

}  // namespace luma
