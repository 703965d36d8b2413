/*
 * Declares the built-in tools in one table and serves it in two ways: as a declaration found by
 * name, for a call, and as the JSON that lists the tools to a client. Small adapters give the tool
 * functions a common signature and pass on just the parts of the server that each one uses.
 * Look-up and the written list both go through activeToolTable(), so a table set for testing
 * replaces the built-in one in both. The list depends on the protocol revision; for the built-in
 * table it is written once per revision and then reused as text.
 */
#include "mcp/tool_catalog.h"

#include <array>
#include <atomic>

#include "config/config.h"
#include "mcp/mcp_server.h"
#include "mcp/task_methods.h"
#include "mcp/tool_output_schemas.h"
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
ToolOutcome tool(const MCPServer& /*server*/, const json::object& arguments) {
  // The function is a template argument, so tool<handleHostLogs> is an ordinary function with the
  // handlers' signature and no state of its own.
  return Function(arguments);
}

ToolOutcome listEndpoints(const MCPServer& /*server*/, const json::object& arguments) {
  return handleListEndpoints(arguments);
}

// The allowed image prefixes and env file directories are read from the configuration on every
// request.
ToolOutcome deployContainer(const MCPServer& server, const json::object& arguments) {
  return handleDeployContainer(server.deployJobs, server.config.ContainerDeploy, arguments);
}

ToolOutcome hostMetrics(const MCPServer& server, const json::object& arguments) {
  return handleHostMetrics(server.config, arguments);
}

ToolOutcome networkTraffic(const MCPServer& server, const json::object& /*arguments*/) {
  // The arguments are left unnamed: whatever a client sends along is ignored.
  return handleNetworkTraffic(server.config, server.network);
}

ToolOutcome deploymentStatus(const MCPServer& server, const json::object& arguments) {
  // Passes on the same server.deployJobs that deployContainer does, the one thing the two tools
  // share here.
  return handleDeploymentStatus(server.deployJobs, arguments);
}

// The base of the other helpers: neither required nor defaulted, with the type left as
// ToolArgument sets it.
ToolArgument text(std::string_view name, std::string_view description) {
  ToolArgument a;
  a.name = name;
  a.description = description;
  return a;
}

ToolArgument requiredText(std::string_view name, std::string_view description) {
  ToolArgument a = text(name, description);
  // descriptor() collects the names marked here into the schema's "required" list.
  a.required = true;
  return a;
}

ToolArgument textWithDefault(std::string_view name, std::string_view description, std::string_view fallback) {
  ToolArgument a = text(name, description);
  // A flag is a text as well: a fallback of "false" appears in the schema as the string "false"
  // with type string, not as a JSON boolean. The default is only announced; nothing in this file
  // fills it into the arguments of a call.
  a.hasDefault = true;
  a.defaultText = fallback;
  return a;
}

ToolArgument integerWithDefault(std::string_view name, std::string_view description, int64_t fallback) {
  ToolArgument a = text(name, description);
  // The type decides which default argumentSchema() reads, so it has to be set together with
  // defaultInt; with the type left at text, defaultText would be written instead.
  a.type = ArgType::Integer;
  a.hasDefault = true;
  a.defaultInt = fallback;
  return a;
}

ToolTable makeBuiltinTable() {
  // The table's fields are given by position, and several neighbours are plain bools that would
  // compile in any order. These names are what shows a swap to a reader.
  constexpr bool kListed = true, kUnlisted = false;
  constexpr bool kDirect = true, kCallOnly = false;
  // Looks only: allowed under read_only.
  constexpr ToolEffects kReads{};
  // Only list_commands is marked kQuick. The two unlisted tools at the end stop before this field
  // and take its default.
  constexpr bool kQuick = true, kMayWait = false;
  // Installs a package (never upgrades or removes one, else the install is refused): adds only,
  // and a second install of the same package changes nothing; fetches from the package mirrors.
  constexpr ToolEffects kInstalls{.changesHost = true, .destructive = false, .idempotent = true, .openWorld = true};
  // Pulls an image and runs a container, replacing a container of the same name.
  constexpr ToolEffects kDeploys{.changesHost = true, .destructive = true, .idempotent = false, .openWorld = true};
  // Clients see the tools in this order, as toolsListResult() walks the table from the front.
  // Fields at the end may be left out: the four Plain tools name no output schema, and
  // descriptor() then writes none. A new tool that should be listed needs a handler too, or
  // findTool() will not find what the list offers.
  return {
      {"list_containers",
       "Lists all Docker containers on the host",
       {textWithDefault("all", "Set to 'true' to include stopped containers", "false")},
       kListed,
       kDirect,
       ToolStyle::Envelope,
       tool<handleListContainers>,
       kReads,
       kMayWait,
       "List containers",
       output_schemas::listContainers},
      {"container_status",
       "Gets detailed status and stats for a specific container",
       {requiredText("container", "Container name or ID")},
       kListed,
       kDirect,
       ToolStyle::Envelope,
       tool<handleContainerStatus>,
       kReads,
       kMayWait,
       "Container status",
       output_schemas::containerStatus},
      {"container_logs",
       "Retrieves logs from a specific container",
       {requiredText("container", "Container name or ID"),
        integerWithDefault("lines", "Number of lines to retrieve", 50),
        textWithDefault("timestamps", "Include timestamps (true/false)", "false")},
       kListed,
       kDirect,
       ToolStyle::Envelope,
       tool<handleContainerLogs>,
       kReads,
       kMayWait,
       "Container logs",
       output_schemas::containerLogs},
      {"host_metrics",
       "Collects comprehensive system metrics (CPU, memory, disk)",
       {textWithDefault("all_disks", "Include all disk partitions (true/false)", "false")},
       kListed,
       kDirect,
       ToolStyle::Envelope,
       hostMetrics,
       kReads,
       kMayWait,
       "Host metrics",
       output_schemas::hostMetrics},
      {"host_logs",
       "Retrieves system logs via journalctl",
       {integerWithDefault("lines", "Number of lines to retrieve", 50), text("unit", "Systemd unit to filter by"),
        text("priority", "Log priority filter (err, warning, info)"),
        text("since", "Time filter (e.g., '1 hour ago', 'today')"), text("grep", "Grep pattern to filter logs")},
       kListed,
       kDirect,
       ToolStyle::Envelope,
       tool<handleHostLogs>,
       kReads,
       kMayWait,
       "System logs",
       output_schemas::hostLogs},
      {"install_package",
       "Safely installs a system package using apt. Performs comprehensive safety checks including "
       "dry-run analysis. Installation is DENIED if it would upgrade existing packages, remove "
       "packages, or affect critical system components.",
       {requiredText("package", "Name of the package to install (e.g., 'htop', 'nginx', 'curl')"),
        textWithDefault("dry_run",
                        "Set to 'true' to only analyze without installing (default), 'false' to "
                        "actually install if safe",
                        "true")},
       kListed,
       kDirect,
       ToolStyle::EnvelopeWithFailureData,
       [](const MCPServer&, const json::object& arguments) { return handleInstallPackage(arguments); },
       kInstalls,
       kMayWait,
       "Install package",
       output_schemas::installPackage},
      {"list_endpoints",
       "Lists all running containers with externally accessible ports. Returns container names, "
       "port mappings, and testable HTTP URLs for each endpoint.",
       {},
       kListed,
       kDirect,
       ToolStyle::Plain,
       listEndpoints,
       kReads,
       kMayWait,
       "Container endpoints"},
      {"top_directories",
       "Lists top-level directories by disk usage. Shows the largest directories on the system to "
       "identify disk space consumers.",
       {integerWithDefault("limit", "Number of directories to return (default: 5)", 5)},
       kListed,
       kDirect,
       ToolStyle::Plain,
       tool<handleTopDirectories>,
       kReads,
       kMayWait,
       "Largest directories"},
      {"docker_disk_usage",
       "Shows Docker system disk usage including images, containers, volumes, and build cache. "
       "Equivalent to 'docker system df -v'.",
       {},
       kListed,
       kDirect,
       ToolStyle::Plain,
       tool<handleDockerDiskUsage>,
       kReads,
       kMayWait,
       "Docker disk usage"},
      {"log_file_sizes",
       "Lists the largest log files on the system. Helps identify logs that may need rotation or "
       "cleanup.",
       {integerWithDefault("limit", "Number of log files to return (default: 10)", 10),
        textWithDefault("path", "Path to check for logs (default: /var/log)", "/var/log")},
       kListed,
       kDirect,
       ToolStyle::Plain,
       tool<handleLogFileSizes>,
       kReads,
       kMayWait,
       "Largest log files"},
      {"top_swap_processes",
       "Lists processes using the most swap (MB). Useful for identifying swap heavy processes.",
       {integerWithDefault("limit", "Number of processes to return (default: 5)", 5)},
       kListed,
       kCallOnly,
       ToolStyle::EnvelopeOrError,
       tool<handleTopSwapProcesses>,
       kReads,
       kMayWait,
       "Processes using swap",
       output_schemas::topSwapProcesses},
      {"network_traffic",
       "Returns current network traffic statistics, baseline averages, and deviation analysis. "
       "Useful for investigating network anomalies.",
       {},
       kListed,
       kCallOnly,
       ToolStyle::EnvelopeOrError,
       networkTraffic,
       kReads,
       kMayWait,
       "Network traffic",
       output_schemas::networkTraffic},
      {"execute_command",
       "Executes a whitelisted system command. Only pre-approved commands can be run for security. "
       "Use 'list_commands' to see available commands.",
       {requiredText("command", "Name of the whitelisted command to execute (e.g., 'df', 'free', 'docker_ps')"),
        integerWithDefault("timeout", "Timeout in seconds (default: 30, max: 300)", 30)},
       kListed,
       kDirect,
       ToolStyle::Command,
       tool<handleExecuteCommand>,
       kReads,
       kMayWait,
       "Run a whitelisted command",
       output_schemas::executeCommand},
      {"list_commands",
       "Lists all available whitelisted commands that can be executed via execute_command.",
       {},
       kListed,
       kDirect,
       ToolStyle::EnvelopeOrError,
       tool<handleListCommands>,
       kReads,
       kQuick,
       "Whitelisted commands",
       output_schemas::listCommands},
      // Callable but not in the catalog: never listed, so neither title nor schema is shown.
      {"deploy_container", "", {}, kUnlisted, kDirect, ToolStyle::EnvelopeOrError, deployContainer, kDeploys},
      {"deployment_status", "", {}, kUnlisted, kDirect, ToolStyle::EnvelopeOrError, deploymentStatus, kReads},
  };
}

// Null means that the built-in table is in use. The pointer does not own its table.
std::atomic<const ToolTable*> testTable{nullptr};

size_t revisionIndex(ProtocolRevision revision) {
  for (size_t i = 0; i < kProtocolRevisions.size(); ++i) {
    if (kProtocolRevisions[i] == revision) return i;
  }
  // A revision that is not in the list counts as the first one, so the index is always good for
  // the array in writtenToolsListResult().
  return 0;
}

json::value argumentSchema(const ToolArgument& a) {
  json::object o;  // keys sorted: default, description, type
  // The flag is asked, not the value, so that a default of 0 or of an empty text can still be
  // written. For the argument `lines` of container_logs the result is
  // {"default":50,"description":"Number of lines to retrieve","type":"integer"}. Members come out
  // in the order they are assigned, so the assignments have to stay sorted.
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

// Builds one tool's entry in the list. Name, description, input schema and hints are written for
// any revision; title, output schema and task support depend on it.
json::value descriptor(const ToolDeclaration& tool, ProtocolRevision revision) {
  json::object properties;
  json::array required;
  for (const auto& a : tool.arguments) {
    properties[a.name] = argumentSchema(a);
    if (a.required) required.emplace_back(a.name);
  }
  json::object schema;  // keys sorted: properties, required, type
  // Arguments are declared in the order that reads best in the table and sorted only here:
  // host_logs declares lines, unit, priority, since, grep and lists grep, lines, priority, since,
  // unit. The "required" list keeps the order of declaration.
  schema["properties"] = json::sortedByKey(std::move(properties));
  // Left out when empty, as for list_containers, rather than written as an empty array.
  if (!required.empty()) schema["required"] = std::move(required);
  schema["type"] = "object";
  json::object o;  // keys sorted: description, inputSchema, name[, outputSchema, title]
  o["description"] = tool.description;
  o["inputSchema"] = std::move(schema);
  o["name"] = tool.name;
  if (hasToolTitlesAndOutputSchemas(revision)) {
    // The schema comes from a function that a tool may lack, so the pointer is tested before the
    // call; a result that is not an object is left out too.
    if (tool.outputSchema && tool.outputSchema().is_object()) o["outputSchema"] = tool.outputSchema();
    if (!tool.title.empty()) o["title"] = tool.title;
  }
  json::object hints;  // in this order
  // The table says whether a tool changes the host and the hint says the opposite. kInstalls gives
  // readOnly false, destructive false, idempotent true, openWorld true; kDeploys gives false,
  // true, false, true.
  hints["readOnlyHint"] = !tool.effects.changesHost;
  hints["destructiveHint"] = tool.effects.destructive;
  hints["idempotentHint"] = tool.effects.idempotent;
  hints["openWorldHint"] = tool.effects.openWorld;
  o["annotations"] = std::move(hints);
  // Only the revision whose clients ask for a task per call learns which tools run as one.
  if (hasTaskAugmentedCalls(revision) && runsAsTask(tool)) {
    json::object execution;
    execution["taskSupport"] = "optional";
    o["execution"] = std::move(execution);
  }
  return o;
}

}  // namespace

const ToolTable& builtinToolTable() {
  // Built at the first call, once even if threads race for it, and kept until the program ends.
  // Pointers into it therefore stay valid, and its address can serve to recognise it.
  static const ToolTable table = makeBuiltinTable();
  return table;
}

const ToolTable& activeToolTable() {
  // Pairs with the release store in setToolTableForTesting(): a thread that sees the new pointer
  // also sees the table as it was filled before it was set.
  const ToolTable* t = testTable.load(std::memory_order_acquire);
  return t ? *t : builtinToolTable();
}

// The caller keeps the table alive for as long as it is set or a declaration found in it is in
// use. Null brings the built-in table back.
void setToolTableForTesting(const ToolTable* table) { testTable.store(table, std::memory_order_release); }

const ToolDeclaration* findTool(std::string_view name) {
  for (const auto& tool : activeToolTable()) {
    // Does not ask whether the tool is listed, so deploy_container is found although no list shows
    // it. An entry without a handler counts as unknown, which spares the caller a check before
    // calling it. Names must match exactly, including case.
    if (tool.name == name && tool.handler) return &tool;
  }
  return nullptr;
}

json::value toolsListResult(const ToolTable& table, ProtocolRevision revision) {
  // The filter lets everything through, which leaves `listed` as the only condition.
  return toolsListResult(
      table, [](const ToolDeclaration&) { return true; }, revision);
}

json::value toolsListResult(const ToolTable& table, const std::function<bool(const ToolDeclaration&)>& shown,
                            ProtocolRevision revision) {
  json::array tools;
  for (const auto& tool : table) {
    // The filter is asked about listed tools only, so it can narrow the list but never reveal an
    // unlisted tool. It must not be empty: calling an empty std::function throws. If nothing
    // passes, "tools" is an empty array.
    if (tool.listed && shown(tool)) tools.push_back(descriptor(tool, revision));
  }
  json::object o;
  o["tools"] = std::move(tools);
  return o;
}

}  // namespace luma

namespace luma {

const std::string& writtenToolsListResult(ProtocolRevision revision) {
  const ToolTable& table = activeToolTable();
  // Compares addresses, not contents: a test table that equals the built-in one is still written
  // anew.
  if (&table != &builtinToolTable()) {
    // Written again at each call, since the test table may have changed. The returned reference is
    // good only until the next such call on the same thread overwrites the text; the built-in
    // texts below last as long as the program.
    thread_local std::string forTest;
    forTest = json::writeTrusted(toolsListResult(table, revision));
    return forTest;
  }
  // One text per revision, all written at the first call (a few kilobytes each).
  static const std::array<std::string, kProtocolRevisions.size()> builtin = [] {
    std::array<std::string, kProtocolRevisions.size()> texts;
    for (size_t i = 0; i < texts.size(); ++i) {
      // Position i holds the text for kProtocolRevisions[i], the same numbering that
      // revisionIndex() returns. These texts contain all listed tools; a narrower list has to be
      // built with the filtering toolsListResult().
      texts[i] = json::writeTrusted(toolsListResult(builtinToolTable(), kProtocolRevisions[i]));
    }
    return texts;
  }();
  return builtin[revisionIndex(revision)];
}

}  // namespace luma
