/*
 * Holds the table of tools and serves it in two ways: as a row to run and as the tools/list
 * result. Rows share one handler signature, and small adapters pass on the parts of the context
 * that a tool function needs. findTool() searches the active table, which is the built-in one
 * unless a test has set another. A listing sends the rows marked as listed through descriptor(),
 * which builds the input schema from the row's argument declarations and adds fields by protocol
 * revision. For the built-in table the finished text is written once and kept per revision.
 */
#include "mcp/catalog/tool_catalog.h"

#include <array>
#include <atomic>

#include "config/config.h"
#include "mcp/catalog/tool_output_schemas.h"
#include "tools/commands.h"
#include "tools/containers.h"
#include "tools/deploy.h"
#include "tools/disk_usage.h"
#include "tools/endpoints.h"
#include "tools/host_logs.h"
#include "tools/host_metrics.h"
#include "tools/packages.h"

namespace luma {

namespace {

// A catalog handler for a tool function that needs nothing of the server.
template <ToolOutcome (*Function)(const json::object&)>
ToolOutcome tool(const ToolContext& /*context*/, const json::object& arguments) {
  // The function is a template argument, so each instance is an ordinary function with the
  // handler's signature and nothing to capture.
  return Function(arguments);
}

ToolOutcome listEndpoints(const ToolContext& /*context*/, const json::object& arguments) {
  return handleListEndpoints(arguments);
}

// The allowed image prefixes and env file directories are read from the configuration on every
// request.
ToolOutcome deployContainer(const ToolContext& context, const json::object& arguments) {
  return handleDeployContainer(context.deployJobs, context.config.ContainerDeploy, arguments);
}

ToolOutcome hostMetrics(const ToolContext& context, const json::object& arguments) {
  return handleHostMetrics(context.config, arguments);
}

// The tool declares no arguments, so whatever the client sent is dropped here.
ToolOutcome networkTraffic(const ToolContext& context, const json::object& /*arguments*/) {
  return handleNetworkTraffic(context.config, context.network);
}

ToolOutcome deploymentStatus(const ToolContext& context, const json::object& arguments) {
  return handleDeploymentStatus(context.deployJobs, arguments);
}

ToolArgument text(std::string_view name, std::string_view description) {
  ToolArgument a;
  a.name = name;
  a.description = description;
  return a;
}

ToolArgument requiredText(std::string_view name, std::string_view description) {
  ToolArgument a = text(name, description);
  a.required = true;
  return a;
}

// argumentSchema() publishes the default to clients. runNamedTool() passes the client's arguments
// on as they came, without filling it in, so the handler has to cope with the argument being
// absent.
ToolArgument textWithDefault(std::string_view name, std::string_view description, std::string_view fallback) {
  ToolArgument a = text(name, description);
  a.hasDefault = true;
  a.defaultText = fallback;
  return a;
}

// Starts from text() and then changes the type, which makes argumentSchema() read defaultInt: the
// schema shows 50 as a number, not as the text "50".
ToolArgument integerWithDefault(std::string_view name, std::string_view description, int64_t fallback) {
  ToolArgument a = text(name, description);
  a.type = ArgType::Integer;
  a.hasDefault = true;
  a.defaultInt = fallback;
  return a;
}

// Designated initializers must follow the order in which ToolDeclaration declares its members, so
// a new field in a row goes at its declared place and not simply at the end.
ToolTable makeBuiltinTable() {
  // A row that names no effects only looks: allowed under read_only.

  // Installs a package (never upgrades or removes one, else the install is refused): adds only,
  // and a second install of the same package changes nothing; fetches from the package mirrors.
  constexpr ToolEffects kInstalls{.changesHost = true, .destructive = false, .idempotent = true, .openWorld = true};
  // Pulls an image and runs a container, replacing a container of the same name.
  constexpr ToolEffects kDeploys{.changesHost = true, .destructive = true, .idempotent = false, .openWorld = true};
  // The order of the rows is the order of the tools in the listing. Names must be unique, because
  // findTool() returns the first match and a second row of the same name would never run.
  return {
      {
          .name = "list_containers",
          .description = "Lists all Docker containers on the host",
          .arguments = {textWithDefault("all", "Set to 'true' to include stopped containers", "false")},
          .handler = tool<handleListContainers>,
          .title = "List containers",
          .outputSchema = output_schemas::listContainers,
      },
      {
          .name = "container_status",
          .description = "Gets detailed status and stats for a specific container",
          .arguments = {requiredText("container", "Container name or ID")},
          .handler = tool<handleContainerStatus>,
          .title = "Container status",
          .outputSchema = output_schemas::containerStatus,
      },
      {
          .name = "container_logs",
          .description = "Retrieves logs from a specific container",
          .arguments = {requiredText("container", "Container name or ID"),
                        integerWithDefault("lines", "Number of lines to retrieve", 50),
                        textWithDefault("timestamps", "Include timestamps (true/false)", "false")},
          .handler = tool<handleContainerLogs>,
          .title = "Container logs",
          .outputSchema = output_schemas::containerLogs,
          .runsLong = true,
      },
      {
          .name = "host_metrics",
          .description = "Collects comprehensive system metrics (CPU, memory, disk)",
          .arguments = {textWithDefault("all_disks", "Include all disk partitions (true/false)", "false")},
          .handler = hostMetrics,
          .title = "Host metrics",
          .outputSchema = output_schemas::hostMetrics,
      },
      {
          .name = "host_logs",
          .description = "Retrieves system logs via journalctl",
          .arguments = {integerWithDefault("lines", "Number of lines to retrieve", 50),
                        text("unit", "Systemd unit to filter by"),
                        text("priority", "Log priority filter (err, warning, info)"),
                        text("since", "Time filter (e.g., '1 hour ago', 'today')"),
                        text("grep", "Grep pattern to filter logs")},
          .handler = tool<handleHostLogs>,
          .title = "System logs",
          .outputSchema = output_schemas::hostLogs,
          .runsLong = true,
      },
      {
          .name = "install_package",
          .description = "Safely installs a system package using apt. Performs comprehensive safety checks including "
                         "dry-run analysis. Installation is DENIED if it would upgrade existing packages, remove "
                         "packages, or affect critical system components.",
          .arguments = {requiredText("package", "Name of the package to install (e.g., 'htop', 'nginx', 'curl')"),
                        textWithDefault("dry_run",
                                        "Set to 'true' to only analyze without installing (default), 'false' to "
                                        "actually install if safe",
                                        "true")},
          .style = ToolStyle::EnvelopeWithFailureData,
          .handler = [](const ToolContext&, const json::object& arguments) { return handleInstallPackage(arguments); },
          .effects = kInstalls,
          .title = "Install package",
          .outputSchema = output_schemas::installPackage,
          .runsLong = true,
      },
      {
          .name = "list_endpoints",
          .description = "Lists all running containers with externally accessible ports. Returns container names, "
                         "port mappings, and testable HTTP URLs for each endpoint.",
          .style = ToolStyle::Plain,
          .handler = listEndpoints,
          .title = "Container endpoints",
      },
      {
          .name = "top_directories",
          .description = "Lists top-level directories by disk usage. Shows the largest directories on the system to "
                         "identify disk space consumers.",
          .arguments = {integerWithDefault("limit", "Number of directories to return (default: 5)", 5)},
          .style = ToolStyle::Plain,
          .handler = tool<handleTopDirectories>,
          .title = "Largest directories",
          .runsLong = true,
      },
      {
          .name = "docker_disk_usage",
          .description = "Shows Docker system disk usage including images, containers, volumes, and build cache. "
                         "Equivalent to 'docker system df -v'.",
          .style = ToolStyle::Plain,
          .handler = tool<handleDockerDiskUsage>,
          .title = "Docker disk usage",
          .runsLong = true,
      },
      {
          .name = "log_file_sizes",
          .description = "Lists the largest log files on the system. Helps identify logs that may need rotation or "
                         "cleanup.",
          .arguments = {integerWithDefault("limit", "Number of log files to return (default: 10)", 10),
                        textWithDefault("path", "Path to check for logs (default: /var/log)", "/var/log")},
          .style = ToolStyle::Plain,
          .handler = tool<handleLogFileSizes>,
          .title = "Largest log files",
          .runsLong = true,
      },
      {
          .name = "top_swap_processes",
          .description = "Lists processes using the most swap (MB). Useful for identifying swap heavy processes.",
          .arguments = {integerWithDefault("limit", "Number of processes to return (default: 5)", 5)},
          .directMethod = false,
          .style = ToolStyle::EnvelopeOrError,
          .handler = tool<handleTopSwapProcesses>,
          .title = "Processes using swap",
          .outputSchema = output_schemas::topSwapProcesses,
      },
      {
          .name = "network_traffic",
          .description = "Returns current network traffic statistics, baseline averages, and deviation analysis. "
                         "Useful for investigating network anomalies.",
          .directMethod = false,
          .style = ToolStyle::EnvelopeOrError,
          .handler = networkTraffic,
          .title = "Network traffic",
          .outputSchema = output_schemas::networkTraffic,
      },
      {
          .name = "execute_command",
          .description = "Executes a whitelisted system command. Only pre-approved commands can be run for security. "
                         "Use 'list_commands' to see available commands.",
          .arguments = {requiredText("command",
                                     "Name of the whitelisted command to execute (e.g., 'df', 'free', 'docker_ps')"),
                        integerWithDefault("timeout", "Timeout in seconds (default: 30, max: 300)", 30)},
          .style = ToolStyle::Command,
          .handler = tool<handleExecuteCommand>,
          .title = "Run a whitelisted command",
          .outputSchema = output_schemas::executeCommand,
          .runsLong = true,
      },
      {
          .name = "list_commands",
          .description = "Lists all available whitelisted commands that can be executed via execute_command.",
          .style = ToolStyle::EnvelopeOrError,
          .handler = tool<handleListCommands>,
          .quick = true,
          .title = "Whitelisted commands",
          .outputSchema = output_schemas::listCommands,
      },
      // Callable but not in the catalog: never listed, so neither title nor schema is shown.
      {
          .name = "deploy_container",
          .description = "",
          .listed = false,
          .style = ToolStyle::EnvelopeOrError,
          .handler = deployContainer,
          .effects = kDeploys,
      },
      {
          .name = "deployment_status",
          .description = "",
          .listed = false,
          .style = ToolStyle::EnvelopeOrError,
          .handler = deploymentStatus,
      },
  };
}

// Null means that the built-in table is active. The pointer does not own its table, so whoever
// sets one keeps it alive while it can still be read.
std::atomic<const ToolTable*> testTable{nullptr};

// Gives the position of a revision in kProtocolRevisions, which is also the position of its text
// in writtenToolsListResult(). A revision that is not in the list gets 0, and so the text of the
// first one.
size_t revisionIndex(ProtocolRevision revision) {
  for (size_t i = 0; i < kProtocolRevisions.size(); ++i) {
    if (kProtocolRevisions[i] == revision) return i;
  }
  return 0;
}

// For the lines argument of container_logs this gives {"default": 50, "description": "Number of
// lines to retrieve", "type": "integer"}. Whether an argument is required is not said here:
// descriptor() collects those names for the schema as a whole.
json::value argumentSchema(const ToolArgument& a) {
  json::object o;  // keys sorted: default, description, type
  // A separate flag, so that a default of 0 or of empty text can still be told from having no
  // default.
  if (a.hasDefault) {
    if (a.type == ArgType::Integer) {
      o["default"] = a.defaultInt;
    } else {
      o["default"] = a.defaultText;
    }
  }
  o["description"] = a.description;
  o["type"] = a.type == ArgType::Integer ? "integer" : "string";
  return o;
}

// Builds one entry of the tools list. The keys are added in the order they should be written, so a
// new key belongs at its sorted place. The description, input schema and annotations go to every
// revision, while the title, output schema and execution depend on what the revision knows.
json::value descriptor(const ToolDeclaration& tool, ProtocolRevision revision) {
  json::object properties;
  json::array required;
  for (const auto& a : tool.arguments) {
    properties[a.name] = argumentSchema(a);
    if (a.required) required.emplace_back(a.name);
  }
  json::object schema;  // keys sorted: properties, required, type
  // Arguments are declared in reading order, so they are sorted here: host_logs declares lines,
  // unit, priority, since, grep and is listed as grep, lines, priority, since, unit.
  schema["properties"] = json::sortedByKey(std::move(properties));
  // Left out when empty: host_logs, whose arguments are all optional, has no "required" key at
  // all.
  if (!required.empty()) schema["required"] = std::move(required);
  schema["type"] = "object";
  json::object o;  // keys sorted: description, inputSchema, name[, outputSchema, title]
  o["description"] = tool.description;
  o["inputSchema"] = std::move(schema);
  o["name"] = tool.name;
  if (hasToolTitlesAndOutputSchemas(revision)) {
    // The schema is produced by a function that a row may leave unset, as the Plain rows do, so it
    // is tested before it is called. A result that is not an object is not published.
    if (tool.outputSchema && tool.outputSchema().is_object()) o["outputSchema"] = tool.outputSchema();
    if (!tool.title.empty()) o["title"] = tool.title;
  }
  json::object hints;  // in this order
  // The hint is the reverse of the stored effect. install_package, with kInstalls, is listed as
  // readOnlyHint false, destructiveHint false, idempotentHint true and openWorldHint true.
  hints["readOnlyHint"] = !tool.effects.changesHost;
  hints["destructiveHint"] = tool.effects.destructive;
  hints["idempotentHint"] = tool.effects.idempotent;
  hints["openWorldHint"] = tool.effects.openWorld;
  o["annotations"] = std::move(hints);
  // Only the revision whose clients ask for a task per call learns which tools run as one.
  if (hasTaskAugmentedCalls(revision) && tool.runsLong) {
    json::object execution;
    // A client may ask for a task but does not have to: the same tool still answers a plain call.
    execution["taskSupport"] = "optional";
    o["execution"] = std::move(execution);
  }
  return o;
}

}  // namespace

const ToolTable& builtinToolTable() {
  // Built at the first call, and by one thread only even when several arrive together. Its address
  // never changes afterwards, which the pointers from findTool() and the comparison in
  // writtenToolsListResult() rely on.
  static const ToolTable table = makeBuiltinTable();
  return table;
}

const ToolTable& activeToolTable() {
  // Acquire pairs with the release in setToolTableForTesting(), so a thread that sees the pointer
  // also sees the rows filled in before it was stored.
  const ToolTable* t = testTable.load(std::memory_order_acquire);
  return t ? *t : builtinToolTable();
}

// Passing null brings the built-in table back.
void setToolTableForTesting(const ToolTable* table) { testTable.store(table, std::memory_order_release); }

const ToolDeclaration* findTool(std::string_view name) {
  for (const auto& tool : activeToolTable()) {
    // The listed flag is not looked at, so deploy_container can be called although no listing
    // shows it. A row without a handler counts as unknown, which lets runNamedTool() call the
    // handler without testing it. The result points into the table and is valid only as long as
    // that is.
    if (tool.name == name && tool.handler) return &tool;
  }
  return nullptr;
}

// Accepts every row, but the other overload still leaves out those not marked as listed.
json::value toolsListResult(const ToolTable& table, ProtocolRevision revision) {
  return toolsListResult(
      table, [](const ToolDeclaration&) { return true; }, revision);
}

json::value toolsListResult(const ToolTable& table, const std::function<bool(const ToolDeclaration&)>& shown,
                            ProtocolRevision revision) {
  json::array tools;
  for (const auto& tool : table) {
    // The listed flag is tested first, so the caller's filter is never asked about a hidden row
    // and cannot bring one back.
    if (tool.listed && shown(tool)) tools.push_back(descriptor(tool, revision));
  }
  json::object o;
  o["tools"] = std::move(tools);
  return o;
}

}  // namespace luma

namespace luma {

// Returns a reference so that the built-in text is not copied for each request; that text lives
// until the program ends. With a test table the reference is good only until the same thread calls
// again, because the next call overwrites the string.
const std::string& writtenToolsListResult(ProtocolRevision revision) {
  const ToolTable& table = activeToolTable();
  // Compares addresses, not contents: a test table with the same rows as the built-in one still
  // takes this branch.
  if (&table != &builtinToolTable()) {
    thread_local std::string forTest;
    // Written anew at each call, since a test may change its table between calls. The string is
    // per thread, so parallel callers do not overwrite each other's text.
    forTest = json::writeTrusted(toolsListResult(table, revision));
    return forTest;
  }
  // One text per revision, all written at the first call (a few kilobytes each).
  static const std::array<std::string, kProtocolRevisions.size()> builtin = [] {
    std::array<std::string, kProtocolRevisions.size()> texts;
    for (size_t i = 0; i < texts.size(); ++i) {
      texts[i] = json::writeTrusted(toolsListResult(builtinToolTable(), kProtocolRevisions[i]));
    }
    return texts;
  }();
  // The texts were written in the order of kProtocolRevisions, the same order that revisionIndex()
  // counts in.
  return builtin[revisionIndex(revision)];
}

}  // namespace luma
