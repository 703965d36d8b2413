// The tools of the MCP server, declared once. Each row gives every property of a tool: its name,
// its catalog entry (description and arguments, as tools/list shows them), whether tools/list
// names it, whether it can also be called directly as a JSON-RPC method, the style in which its
// outcome is wrapped, its handler, its effects (whether it changes the host, which read-only keys
// may not call, and the hints tools/list shows clients), whether it answers at once or may run
// long (and so as a task), and what the newer protocol revisions add to its entry: a title and
// the schema of its structured results. tools/list, the tools/call table, the direct-method
// table, the wrappers, the task rules and the access rules all come from this table.
//
// To add a tool: its handler in src/tools/, one row in tool_catalog.cpp (designated
// initializers, in the order of ToolDeclaration's members), its output schema in
// tool_output_schemas.cpp, and the golden tools/list files of the tests. A row without a handler
// is still listed (the catalog is fixed) but calls to it are answered as for an unknown tool.
//
// The table is read-only after start-up; everything here is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "mcp/protocol/protocol_revision.h"
#include "mcp/catalog/tool_envelope.h"
#include "tools/tool_outcome.h"

namespace luma {

struct Config;
class DeployJobManager;
class NetworkMonitor;

// What a tool's handler is given beyond its arguments: the configuration (read-only), the deploy
// jobs, and the monitoring's network state (null when the service runs no monitoring).
struct ToolContext {
  const Config& config;
  DeployJobManager& deployJobs;
  NetworkMonitor* network = nullptr;
};

enum class ArgType { String, Integer };

struct ToolArgument {
  std::string_view name;
  ArgType type = ArgType::String;
  std::string_view description = {};
  bool required = false;
  bool hasDefault = false;
  std::string_view defaultText;  // ArgType::String
  int64_t defaultInt = 0;        // ArgType::Integer
};

using ToolHandler = ToolOutcome (*)(const ToolContext& context, const json::object& arguments);

// The JSON Schema of a tool's structuredContent (tool_output_schemas.h).
using OutputSchema = const json::value& (*)();

// What a call does, as the access rules and clients see it. tools/list shows it as the standard
// hints: readOnlyHint (= !changesHost), destructiveHint, idempotentHint, openWorldHint.
struct ToolEffects {
  bool changesHost = false;  // off under read_only; every other tool only looks
  bool destructive = false;  // may remove or replace what is there (only with changesHost)
  bool idempotent = true;    // a repeat with the same arguments changes nothing more
  bool openWorld = false;    // reaches beyond the host (package mirrors, image registries)
};

struct ToolDeclaration {
  std::string_view name;
  std::string_view description = {};
  std::vector<ToolArgument> arguments = {};
  bool listed = true;        // named by tools/list
  bool directMethod = true;  // callable as a JSON-RPC method of its own name
  ToolStyle style = ToolStyle::Envelope;
  ToolHandler handler = nullptr;  // nullptr while the tool is not built
  ToolEffects effects = {};       // default: a read-only tool
  // Never waits on a program, the network or a slow file: answered on the I/O thread rather
  // than handed to a worker thread and back.
  bool quick = false;
  // A short name for people; tools/list shows it from the revisions that have tool titles.
  std::string_view title = {};
  // The schema every structuredContent of the tool conforms to, failures' included; shown with
  // the title. nullptr for a tool without structuredContent (the Plain style).
  OutputSchema outputSchema = nullptr;
  // May run for many seconds (an install, a command with a time-out of minutes, a walk of the
  // file system or the journal, docker's own slow listings): such a tool can run as a task.
  bool runsLong = false;
};

using ToolTable = std::vector<ToolDeclaration>;

// The server's tools in catalog order (the listed ones first).
const ToolTable& builtinToolTable();

// The table in force: the built-in one unless a test replaced it.
const ToolTable& activeToolTable();

// Tests only: serve `table` instead of the built-in one (nullptr restores it). Set it before
// requests run; the table must outlive its use.
void setToolTableForTesting(const ToolTable* table);

// The tool of that exact name that can run (has a handler), or nullptr.
const ToolDeclaration* findTool(std::string_view name);

// The tools/list result: {"tools":[descriptor...]} for the listed tools, in table order; with
// `shown`, only the listed tools for which it holds. Each descriptor is as `revision` defines it:
// description, inputSchema, name and annotations; from the revisions with tool titles and output
// schemas (hasToolTitlesAndOutputSchemas) also outputSchema (when the tool has one) and title;
// in 2025-11-25 also execution.taskSupport "optional" for the tools that run as tasks.
json::value toolsListResult(const ToolTable& table, ProtocolRevision revision = ProtocolRevision::V2024_11_05);
json::value toolsListResult(const ToolTable& table, const std::function<bool(const ToolDeclaration&)>& shown,
                            ProtocolRevision revision = ProtocolRevision::V2024_11_05);

// The tools/list result of the active table written compact (built once per revision for the
// built-in table: the catalog never changes, and tools/list is the most frequent call after the
// health check).
const std::string& writtenToolsListResult(ProtocolRevision revision = ProtocolRevision::V2024_11_05);

}  // namespace luma
