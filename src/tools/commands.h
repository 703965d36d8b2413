// Whitelisted diagnostic commands: the execute_command and list_commands tools.
//
// A client picks a command only by name and may set a time-out; the executable and every
// argument come from the built-in table below. Commands run directly (no shell) through
// base/process, with standard output and standard error captured apart. Every failure of a
// command (refused name, missing executable, failed start, non-zero status, time-out) is data in
// the CommandResult; only a missing "command" argument fails the tool itself.
//
// The table is a read-only constant; everything here is thread-safe and may run concurrently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "tools/tool_outcome.h"

namespace luma {

struct WhitelistedCommand {
  std::string_view name;          // what the client asks for, e.g. "df"
  std::string_view binary;        // the executable, looked up on the service's PATH
  std::vector<std::string> args;  // the full argument list, args[0] is the executable
  std::string_view description;   // shown by list_commands
};

using CommandTable = std::vector<WhitelistedCommand>;

// The 14 built-in commands.
const CommandTable& commandTable();

// The description of a built-in command, or "" for an unknown name.
std::string_view getCommandDescription(std::string_view name);

// The argument list joined with single blanks ("df -h").
std::string commandLine(const std::vector<std::string>& args);

struct CommandValidation {
  bool valid = false;
  std::string reason;             // empty when valid
  std::vector<std::string> args;  // empty when not valid
};

// Checks, in order: the name is in the table ("Command 'X' is not in whitelist"), its entry has
// an argument list ("Command 'X' has no definition"), its executable is found on the service's
// PATH ("Binary 'B' not found on system").
CommandValidation validateCommand(std::string_view name, const CommandTable& table = commandTable());

// What execute_command returns. JSON keys in field order; the ones marked "omitted" are left out
// when empty / zero / false.
struct CommandResult {
  std::string Command;      // "command": the command line that ran, or the refused name
  bool Accepted = false;    // "accepted"
  std::string Reason;       // "reason", omitted: why refused, not started or timed out
  int64_t ExitCode = 0;     // "exit_code", omitted: -1 after a signal or a time-out
  std::string Stdout;       // "stdout", omitted
  std::string Stderr;       // "stderr", omitted
  std::string Duration;     // "duration", omitted: wall time rounded to the millisecond ("12ms")
  bool TimedOut = false;    // "timed_out", omitted
  int64_t TimeoutSecs = 0;  // "timeout_seconds", omitted
};

json::value toJSON(const CommandResult& result);

// Runs `args` (args[0] the executable) under a time-out of `timeoutSeconds` (below 1: 30), at
// which the program's whole process group is killed. Output written before a kill is kept. The
// result has Accepted true.
CommandResult executeCommand(const std::vector<std::string>& args, int64_t timeoutSeconds);

// execute_command: arguments "command" (text, required) and "timeout" (integer, default 30,
// capped at 300). Logs the denial, the start and the outcome. ok is true whenever the command was
// accepted, whatever its exit; a refused name gives ok false with the refused CommandResult as
// data; a missing command gives ok false with the message
// "Missing required parameter: 'command'".
ToolOutcome handleExecuteCommand(const json::object& arguments);

// list_commands: {"commands": [{available, binary, command, description, name}...], "count": N}
// in table order; "available" is the PATH look-up at the time of the call. Never fails.
ToolOutcome handleListCommands(const json::object& arguments);

}  // namespace luma
