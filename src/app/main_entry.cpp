#include "app/main_entry.h"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/check_config.h"
#include "app/configure.h"
#include "app/service.h"
#include "app/start_checks.h"
#include "app/subsystems.h"
#include "base/allocator.h"
#include "base/file_limit.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/redaction.h"
#include "config/build_info.h"
#include "config/config.h"
#include "config/config_load.h"

namespace luma {
namespace {

void printVersion() {
  std::string text = fmt::format("luma {}\ncommit:  {}\nchannel: {}\nbuilt:   {}\n", build::version, build::commit,
                                 build::channel, build::date);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The modes other than the service: "version", "check-config", "configure". Their exit status, or
// nothing when `args` ask for the service.
std::optional<int> runOtherMode(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "version") {
    printVersion();
    return 0;
  }
  if (args[0] == "check-config") return checkConfigWith(rest, stdout, stderr);
  if (args[0] == "configure") {
    runConfigure(rest);
    return 0;
  }
  return std::nullopt;
}

// The service's flags: the configuration path, or nothing after -version (which prints the
// version). A flag error ends the process with the usage.
std::optional<std::string> serviceConfigPath(const std::vector<std::string>& args) {
  FlagSet flags("luma");
  std::string* configPath = flags.stringFlag("config", configPathDefault(), "path to config.yaml");
  bool* version = flags.boolFlag("version", false, "print version and exit");
  flags.parseOrExit(args);
  if (*version) {
    printVersion();
    return std::nullopt;
  }
  return *configPath;
}

// The lines logged right after the start banner: advice about the configuration file and the
// open file limit, which is raised here: every connection, pipe and webhook takes a descriptor.
std::vector<std::string> startNotes(const std::string& configPath, const Config& config) {
  std::vector<std::string> notes;
  if (std::optional<std::string> warning = configPermissionWarning(configPath, config))
    notes.push_back(std::move(*warning));
  if (Result<uint64_t> files = raiseOpenFileLimit()) {
    notes.push_back(
        fmt::format("Open file limit: {}", *files == 0 ? std::string("unlimited") : std::to_string(*files)));
  } else {
    notes.push_back(fmt::format("Warning: cannot raise the open file limit: {}", files.error().message()));
  }
  if (config.Monitoring.Enabled && !config.Monitoring.Alertmanager.URLs.empty()) {
    std::string shown;
    for (const std::string& url : config.Monitoring.Alertmanager.URLs)
      shown += (shown.empty() ? "" : ", ") + redactedURL(url);
    notes.push_back("Alerts also go to Alertmanager: " + shown);
  }
  return notes;
}

// Builds the subsystems and runs the service until SIGINT or SIGTERM. Monitoring cycles, MCP
// requests and deploy jobs may still run then: the process ends here rather than run static
// destructors under them.
[[noreturn]] void serve(const Config& config, StartChecked checked, const std::string& configPath) {
  Subsystems subsystems(config, std::move(checked), startNotes(configPath, config));
  runService(config, subsystems.health(), subsystems.hooks());
  subsystems.stop();
  std::fflush(stdout);
  log::flush(std::chrono::seconds(2));
  _exit(0);
}

}  // namespace

int mainEntry(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (std::optional<int> status = runOtherMode(args)) return *status;
  std::optional<std::string> configPath = serviceConfigPath(args);
  if (!configPath) return 0;

  blockShutdownSignals();
  returnLargeBlocksWhenFreed();
  Result<Config> loaded = loadConfig(*configPath);
  if (!loaded) {
    log::line(configFailureLine(loaded.error().message()));
    return 1;
  }
  // A problem that stops the service ends the start here; the others are logged where they
  // happen (the MCP server's port, the time zone).
  StartChecked checked = checkAtStart(*loaded);
  if (const StartProblem* problem = checked.stopping()) {
    log::line(problem->line);
    return 1;
  }
  serve(*loaded, std::move(checked), *configPath);
}

}  // namespace luma
