#include "tools/docker_cli.h"

#include <chrono>

#include "base/process.h"

namespace luma {

using namespace std::chrono_literals;

bool isDockerRunning() {
  return process::run({"docker", "info"}, process::deadlineAfter(5s),
                      {.capture = process::Capture::None})
      .ok();
}

Result<std::string> dockerSystemDiskUsage() {
  process::RunResult run =
      process::run({"docker", "system", "df", "-v"}, process::deadlineAfter(30s));
  if (!run.ok()) return *run.error;
  return std::move(run.output);
}

}  // namespace luma
