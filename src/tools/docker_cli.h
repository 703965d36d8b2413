// The runs of the host's `docker` program that the tools rely on. Each run starts `docker`
// directly with an argument list (never through a shell), under its own time-out at which the
// program's process group is killed. A run fails when docker cannot be started, exits with a
// non-zero status, or is killed; the error text is the process runner's ("exit status 1").
//
// Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace luma {

// What every Docker-backed tool answers when the engine check fails.
inline constexpr std::string_view kDockerNotRunningMessage =
    "Docker engine is not running. Please start the Docker daemon (dockerd) and try again.";

// The engine check: `docker info` (5 s, output discarded) exits with status 0. No for a
// non-zero exit, a time-out, or a host without docker.
bool isDockerRunning();

// `docker system df -v` (30 s): its standard output, unparsed.
Result<std::string> dockerSystemDiskUsage();

}  // namespace luma
