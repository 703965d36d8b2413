// The container inspection tools: list_containers, container_status and container_logs.
//
// Each runs the engine check first and fails with kDockerNotRunningMessage when the engine does
// not answer, running nothing else. A "container" argument that begins with "-" is refused with
// "Invalid container name or ID: %q" before anything runs (no container name or id starts with
// "-", and docker would read it as an option). On success the data is a string-keyed object;
// on failure only the message. The tools keep no state: any number of calls may run at once.
#pragma once

#include <chrono>

#include "base/json.h"
#include "tools/docker_cli.h"
#include "tools/tool_outcome.h"

namespace luma {

// {"containers": [ContainerInfo...], "count": n}; "all" = "true" adds stopped containers.
// Fails with "Failed to list containers: <run error>".
ToolOutcome handleListContainers(const json::object& arguments);

// {"inspect": <docker inspect output, Config.Env values redacted>, "stats": {...}}; inspect and
// stats share one 10 s time-out, and "stats" is left out when its run fails or gives fewer than
// five fields. Fails with "Container name or ID required" or "Container not found or error: <run
// error>".
ToolOutcome handleContainerStatus(const json::object& arguments);
// The same with another shared time-out (tests).
ToolOutcome handleContainerStatus(const json::object& arguments, std::chrono::milliseconds sharedTimeout);

// {"container": C, "lines": lines, "logs": <combined output>}: "lines" (default 50) as the count
// unless "tail" is a non-empty text, which is passed on unchanged; "timestamps" = "true" adds
// --timestamps. Fails with "Container name or ID required" or "Failed to get logs: <run error>".
ToolOutcome handleContainerLogs(const json::object& arguments);

}  // namespace luma
