/*
 * Runs diagnostic programs from a fixed table for a client and lists that table.
 * handleExecuteCommand passes the client's name to validateCommand, which hands back the entry's
 * argument list; executeCommand starts that list and waits for it, and toJSON turns the outcome
 * into the reply. Listing goes through commandListing, which keeps the built JSON and the binary
 * look-ups in a cache behind a mutex. Execution does not use that cache and looks its binary up
 * afresh each time.
 */
#include "tools/commands.h"

#include <chrono>
#include <mutex>
#include <utility>

#include <boost/json/monotonic_resource.hpp>

#include "base/format.h"
#include "base/log.h"
#include "base/process.h"

namespace luma {

namespace {

constexpr int64_t kDefaultTimeoutSeconds = 30;
constexpr int64_t kMaxTimeoutSeconds = 300;

// Each entry has to finish by itself, since the caller waits for it: --no-stream, top's "-n 1" and
// vmstat's "1 2" (two reports, one second apart) bound programs that would otherwise keep
// reporting. Names, binaries and descriptions are stored as views, so their text must live as long
// as the table, as string literals do.
CommandTable makeCommandTable() {
  return {
      {"systemctl_status", "systemctl", {"systemctl", "status", "--no-pager"}, "Show systemd service status"},
      {"docker_ps", "docker", {"docker", "ps", "-a"}, "List all Docker containers"},
      {"docker_stats",
       "docker",
       {"docker", "stats", "--no-stream", "--no-trunc"},
       "Show Docker container resource usage statistics"},
      {"df", "df", {"df", "-h"}, "Display disk space usage"},
      {"free", "free", {"free", "-h"}, "Display memory usage"},
      {"uptime", "uptime", {"uptime"}, "Show system uptime and load average"},
      {"journalctl", "journalctl", {"journalctl", "-n", "50", "--no-pager"}, "Show recent system logs (last 50 lines)"},
      {"ps_aux", "ps", {"ps", "aux"}, "List all running processes"},
      {"netstat", "netstat", {"netstat", "-tuln"}, "Show network connections and listening ports"},
      {"ss", "ss", {"ss", "-tuln"}, "Show socket statistics"},
      {"top_snapshot", "top", {"top", "-b", "-n", "1"}, "Take a snapshot of top processes"},
      {"iostat", "iostat", {"iostat", "-x", "1", "1"}, "Show I/O statistics"},
      {"vmstat", "vmstat", {"vmstat", "1", "2"}, "Show virtual memory statistics"},
      {"ip", "ip", {"ip", "addr"}, "Show network interfaces and their IP addresses"},
  };
}

// Exact, case-sensitive match; the first of two equal names would win. The pointer refers into
// `table` and is valid only while that table is.
const WhitelistedCommand* findCommand(std::string_view name, const CommandTable& table) {
  for (const auto& command : table) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

bool binaryAvailable(std::string_view binary) { return process::lookPath(binary).ok(); }

}  // namespace

const CommandTable& commandTable() {
  static const CommandTable table = makeCommandTable();
  return table;
}

std::string_view getCommandDescription(std::string_view name) {
  const WhitelistedCommand* command = findCommand(name, commandTable());
  return command ? command->description : std::string_view();
}

std::string commandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& arg : args) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  return line;
}

CommandValidation validateCommand(std::string_view name, const CommandTable& table) {
  CommandValidation v;
  const WhitelistedCommand* command = findCommand(name, table);
  if (!command) {
    v.reason = fmt::format("Command '{}' is not in whitelist", name);
    return v;
  }
  if (command->args.empty()) {
    v.reason = fmt::format("Command '{}' has no definition", name);
    return v;
  }
  if (!binaryAvailable(command->binary)) {
    v.reason = fmt::format("Binary '{}' not found on system", command->binary);
    return v;
  }
  v.valid = true;
  v.args = command->args;
  return v;
}

json::value toJSON(const CommandResult& r) {
  json::object o;
  o["command"] = r.Command;
  o["accepted"] = r.Accepted;
  if (!r.Reason.empty()) o["reason"] = r.Reason;
  // A zero status is left out, so a successful run has no "exit_code". A refused command has none
  // either; "accepted" tells the two apart.
  if (r.ExitCode != 0) o["exit_code"] = r.ExitCode;
  if (!r.Stdout.empty()) o["stdout"] = r.Stdout;
  if (!r.Stderr.empty()) o["stderr"] = r.Stderr;
  if (!r.Duration.empty()) o["duration"] = r.Duration;
  if (r.TimedOut) o["timed_out"] = true;
  if (r.TimeoutSecs != 0) o["timeout_seconds"] = r.TimeoutSecs;
  return o;
}

CommandResult executeCommand(const std::vector<std::string>& args, int64_t timeoutSeconds) {
  CommandResult r;
  r.Command = commandLine(args);
  r.Accepted = true;
  // Only the lower limit is applied here: 0 or -5 becomes 30, while 600 would stand. The cap of
  // 300 is handleExecuteCommand's.
  if (timeoutSeconds < 1) timeoutSeconds = kDefaultTimeoutSeconds;
  r.TimeoutSecs = timeoutSeconds;

  auto start = std::chrono::steady_clock::now();
  process::RunResult run =
      process::run(args, start + std::chrono::seconds(timeoutSeconds), {.capture = process::Capture::Separate});
  auto elapsed = std::chrono::steady_clock::now() - start;
  r.Duration = formatDuration(std::chrono::round<std::chrono::milliseconds>(elapsed));
  r.Stdout = std::move(run.output);
  r.Stderr = std::move(run.errorOutput);

  // Tested first, so a run that hit the deadline gets the time-out reason and -1 whatever else is
  // set in `run`.
  if (run.timedOut) {
    r.TimedOut = true;
    r.Reason = fmt::format("Command timed out after {} seconds", timeoutSeconds);
    r.ExitCode = -1;
  } else if (run.ok()) {
    r.ExitCode = 0;
  } else if (run.started()) {
    r.ExitCode = run.ending == process::Ending::Exited ? run.exitCode : -1;
  } else {
    // A program that never started has no status. The 1 keeps the result from reading as a
    // success, since 0 is logged as completed and left out of the JSON.
    r.ExitCode = 1;
    r.Reason = "Failed to execute: " + run.error->message();
  }
  return r;
}

ToolOutcome handleExecuteCommand(const json::object& arguments) {
  std::string name = getStringParam(arguments, "command", "");
  if (name.empty()) return toolFailure("Missing required parameter: 'command'");
  int64_t timeout = getIntParam(arguments, "timeout", kDefaultTimeoutSeconds);

  CommandValidation validation = validateCommand(name);
  if (!validation.valid) {
    // The name is client text, so control characters are escaped before it reaches the log; the
    // JSON result carries it as received.
    log::print("[MCP] Command execution denied: {} - {}", escapeControl(name), escapeControl(validation.reason));
    CommandResult refused;
    refused.Command = name;
    refused.Accepted = false;
    refused.Reason = validation.reason;
    return toolFailure("", toJSON(refused));
  }

  if (timeout > kMaxTimeoutSeconds) timeout = kMaxTimeoutSeconds;
  std::string line = commandLine(validation.args);
  log::print("[MCP] Executing whitelisted command: {} (timeout: {}s)", escapeControl(line), timeout);

  CommandResult result = executeCommand(validation.args, timeout);
  if (result.ExitCode == 0) {
    log::print("[MCP] Command completed successfully in {} (exit code: {})", result.Duration, result.ExitCode);
  } else if (result.TimedOut) {
    log::print("[MCP] Command timed out after {}", result.Duration);
  } else {
    log::print("[MCP] Command failed with exit code {}", result.ExitCode);
  }
  return toolSuccess(toJSON(result));
}

namespace {

// `available` must hold one flag per table entry, in table order: the two are walked in step
// without a check of the length.
json::value buildListing(const std::vector<bool>& available) {
  json::array commands;
  commands.reserve(available.size());
  size_t i = 0;
  for (const auto& command : commandTable()) {
    json::object entry(5);  // keys in sorted order
    entry["available"] = bool(available[i++]);
    entry["binary"] = command.binary;
    entry["command"] = commandLine(command.args);
    entry["description"] = command.description;
    entry["name"] = command.name;
    commands.push_back(std::move(entry));
  }
  json::object listing;  // keys in sorted order
  auto count = static_cast<int64_t>(commands.size());
  listing["commands"] = std::move(commands);
  listing["count"] = count;
  return listing;
}

// The listing asks for every binary, each a walk over the PATH; the answers change only when a
// package comes or goes, so they are looked up at most once a second and the listing is built
// again only when one of them changed.
json::value commandListing() {
  using Steady = std::chrono::steady_clock;
  static std::mutex mu;
  static Steady::time_point checked;
  static std::vector<bool> available;
  static json::value listing;
  static size_t listingBytes = 0;
  auto now = Steady::now();
  std::lock_guard lock(mu);
  // The look-ups run under the lock, so callers arriving together wait and then share one round of
  // them. `now` was read before locking: a caller that waited may find `checked` later than its
  // own `now`, and the negative difference counts as fresh.
  if (listing.is_null() || now - checked >= std::chrono::seconds(1)) {
    std::vector<bool> found;
    found.reserve(commandTable().size());
    for (const auto& command : commandTable()) found.push_back(binaryAvailable(command.binary));
    if (listing.is_null() || found != available) {
      available = std::move(found);
      listing = buildListing(available);
      // Size of the first block for the copy below: an estimate of 3000 bytes gives 2 * 3000 +
      // 4096 = 10096. A monotonic resource takes further blocks when one runs out, so a low
      // estimate costs time, not correctness.
      listingBytes = 2 * json::sizeHint(listing) + 4096;
    }
    checked = now;
  }
  // The copy goes into one block of its own: it is compared, written and dropped within the call,
  // and a piece-by-piece copy would cost more than all of that.
  return json::value(listing, boost::json::make_shared_resource<boost::json::monotonic_resource>(listingBytes));
}

}  // namespace

ToolOutcome handleListCommands(const json::object& /*arguments*/) { return toolSuccess(commandListing()); }

}  // namespace luma
