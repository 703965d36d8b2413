#include "app/main_entry.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/build_info.h"
#include "config/config.h"
#include "app/configure.h"
#include "app/notify.h"
#include "app/service.h"
#include "base/file_limit.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "monitoring/health_status.h"
#include "host/metrics_source.h"
#include "mcp/mcp_server.h"
#include "mcp/tls.h"
#include "monitoring/cycle.h"
#include "monitoring/network.h"
#include "tools/deploy_jobs.h"

namespace luma {
namespace {

void printVersion() {
  std::string text = fmt::format("luma {}\ncommit:  {}\nchannel: {}\nbuilt:   {}\n", build::version, build::commit,
                                 build::channel, build::date);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int mainEntry(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && args[0] == "version") {
    printVersion();
    return 0;
  }
  if (!args.empty() && args[0] == "configure") {
    runConfigure(std::vector<std::string>(args.begin() + 1, args.end()));
    return 0;
  }

  FlagSet flags("luma");
  std::string* configPath = flags.stringFlag("config", configPathDefault(), "path to config.yaml");
  bool* version = flags.boolFlag("version", false, "print version and exit");
  flags.parseOrExit(args);
  if (*version) {
    printVersion();
    return 0;
  }

  blockShutdownSignals();
  Result<Config> loaded = loadConfig(*configPath);
  if (!loaded) {
    log::print("Failed to load configuration: {}", escapeControl(loaded.error().message()));
    return 1;
  }
  const Config& config = *loaded;
  if (std::optional<std::string> warning = configPermissionWarning(*configPath, config)) log::line(*warning);

  // The MCP port's certificate pair, checked before anything starts.
  std::shared_ptr<TLSCredentials> tls;
  if (config.MCP.Enabled) {
    Result<std::shared_ptr<const TLSContext>> context = loadTLSContext(config);
    if (!context) {
      log::print("Failed to set up TLS: {}", escapeControl(context.error().message()));
      return 1;
    }
    if (*context) tls = std::make_shared<TLSCredentials>(tlsFiles(config), std::move(*context));
  }

  // Every connection, pipe and webhook takes a descriptor: use what the hard limit allows.
  if (Result<uint64_t> files = raiseOpenFileLimit()) {
    log::print("Open file limit: {}", *files == 0 ? std::string("unlimited") : std::to_string(*files));
  } else {
    log::print("Warning: cannot raise the open file limit: {}", files.error().message());
  }

  HealthState health;
  NetworkMonitor network(host::liveMetrics(), systemClock());
  Monitor monitor(config, health, network);
  DeployJobManager deployJobs;
  MCPServer mcp = NewMCPServer(config, deployJobs, &network);
  mcp.tls = tls;
  ServiceParts parts;
  if (tls) {
    // New connections take the new pair; open ones keep theirs.
    parts.onHangup.push_back([tls] {
      if (Status s = tls->reload(); !s) {
        log::print("TLS reload failed, keeping the previous certificate: {}", escapeControl(s.error().message()));
      } else {
        log::print("TLS certificate reloaded: {}", escapeControl(tls->describe()));
      }
    });
  }
  parts.performMonitoring = [&monitor] { return monitor.performMonitoring(); };
  // The serving server, kept where the stop can reach it.
  std::mutex mcpMutex;
  std::unique_ptr<ServingMCPServer> serving;
  bool stopping = false;
  parts.startMCPServer = [&]() -> Status {
    Result<std::unique_ptr<ServingMCPServer>> listening = mcp.listen();
    if (!listening) return listening.error();
    ServingMCPServer* server = nullptr;
    {
      std::lock_guard lock(mcpMutex);
      if (stopping) return {};
      serving = std::move(*listening);
      server = serving.get();
    }
    Status served = server->serve();
    std::lock_guard lock(mcpMutex);
    return stopping ? Status() : served;
  };
  parts.stopMCPServer = [&] {
    std::lock_guard lock(mcpMutex);
    stopping = true;
    if (serving) serving->stop();
  };
  // Under systemd (Type=notify) the start counts as done once the loop runs.
  parts.onRunning = [] {
    if (Status s = notifyServiceManager("READY=1"); !s)
      log::print("Failed to notify systemd: {}", escapeControl(s.error().message()));
  };
  runService(config, health, parts);

  // Monitoring cycles, MCP requests and deploy jobs may still run: end the process here rather
  // than run static destructors under them.
  std::fflush(stdout);
  log::flush(std::chrono::seconds(2));
  _exit(0);
}

}  // namespace luma
