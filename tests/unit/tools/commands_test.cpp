/*
 * Checks the whitelist of host commands from its table up to the two tool handlers that run and
 * list its entries. A fake host supplies small shell scripts as programs, and a log capture holds
 * what the handlers write, so results and log lines are compared together. Validation decides
 * first whether a name may run; an accepted command then always yields a successful outcome here,
 * with a failing exit, a signal, a timeout or a start error described in its data. A refused name
 * gives a failed outcome that still carries data, while a missing argument gives only a message.
 */
#include "tools/commands.h"

#include <set>

#include <gtest/gtest.h>

#include "support/fake_host.h"

namespace luma {
namespace {

using test::FakeHost;
using test::LogCapture;

json::object args(std::initializer_list<std::pair<std::string_view, json::value>> members) {
  json::object o;
  for (const auto& [key, value] : members) o[key] = value;
  return o;
}

// Returns a reference into the outcome, so the outcome must be a named variable that outlives it;
// passing a temporary and keeping the result would dangle.
const json::object& resultOf(const ToolOutcome& outcome) { return outcome.data.as_object(); }

// Keeps the object's own iteration order, so comparing with a vector checks field order as well as
// presence.
std::vector<std::string> keysOf(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& member : o) keys.emplace_back(member.key());
  return keys;
}

// A text member, or "<not a string>" for anything else.
std::string text(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : "<not a string>"; }

// For lines whose tail varies between runs, such as a measured duration. rfind with position 0 can
// match only at the start of the line.
bool hasLinePrefix(const LogCapture& log, const std::string& prefix) {
  for (const auto& line : log.lines()) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The set of names must be as large as the table, which rules out duplicate names. The check for
// empty arguments is an ASSERT because the next line reads args[0].
TEST(CommandTable, FourteenEntriesEachRunningItsOwnBinary) {
  const CommandTable& table = commandTable();
  ASSERT_EQ(table.size(), 14u);
  std::set<std::string_view> names;
  for (const auto& command : table) {
    names.insert(command.name);
    ASSERT_FALSE(command.args.empty()) << command.name;
    EXPECT_EQ(command.args[0], command.binary) << command.name;
    EXPECT_FALSE(command.description.empty()) << command.name;
    EXPECT_EQ(getCommandDescription(command.name), command.description);
  }
  EXPECT_EQ(names.size(), 14u);
  // An unknown name yields an empty description, not an error.
  EXPECT_EQ(getCommandDescription("rm"), "");
  EXPECT_EQ(commandLine({"journalctl", "-n", "50", "--no-pager"}), "journalctl -n 50 --no-pager");
}

// Without the system path, netstat stays missing even where the real machine has it. The "broken"
// entry names df, which does exist here, so only its empty argument list can cause the refusal.
// Names match exactly: another letter case or a trailing blank is already a different name.
TEST(CommandValidation, RefusalsInOrder) {
  FakeHost host(/*withSystemPath=*/false);
  host.addProgram("df", "exit 0\n");
  CommandTable table = {{"broken", "df", {}, "no arguments"}, {"df", "df", {"df", "-h"}, "disk"}};
  struct Case {
    std::string name;
    const CommandTable* table;
    std::string reason;
  } cases[] = {
      {"rm", &commandTable(), "Command 'rm' is not in whitelist"},
      {"DF", &commandTable(), "Command 'DF' is not in whitelist"},
      {"df ", &commandTable(), "Command 'df ' is not in whitelist"},
      {"broken", &table, "Command 'broken' has no definition"},
      {"netstat", &commandTable(), "Binary 'netstat' not found on system"},
      {"docker_ps", &commandTable(), ""},  // the shared fake docker
      {"df", &table, ""},
  };
  for (const auto& c : cases) {
    CommandValidation v = validateCommand(c.name, *c.table);
    EXPECT_EQ(v.reason, c.reason) << c.name;
    EXPECT_EQ(v.valid, c.reason.empty()) << c.name;
    // Arguments are handed out only with a valid verdict, so a refused command leaves nothing to
    // run.
    EXPECT_EQ(v.args.empty(), !v.valid) << c.name;
  }
  EXPECT_EQ(validateCommand("df").args, (std::vector<std::string>{"df", "-h"}));
}

// Empty strings, a zero exit code, false timed_out and a zero timeout are left out, but accepted
// is written even when false, since a reader needs it to recognise a refusal.
TEST(CommandResultJSON, OmitsEmptyFieldsAndKeepsFieldOrder) {
  CommandResult refused;
  refused.Command = "rm";
  refused.Reason = "no";
  EXPECT_EQ(json::writeTrusted(toJSON(refused)), R"({"command":"rm","accepted":false,"reason":"no"})");
  // Every field differs from its empty value, so none is omitted and the complete order becomes
  // visible.
  CommandResult full{.Command = "x",
                     .Accepted = true,
                     .Reason = "r",
                     .ExitCode = -1,
                     .Stdout = "o",
                     .Stderr = "e",
                     .Duration = "1s",
                     .TimedOut = true,
                     .TimeoutSecs = 1};
  EXPECT_EQ(keysOf(toJSON(full).as_object()),
            (std::vector<std::string>{"command", "accepted", "reason", "exit_code", "stdout", "stderr", "duration",
                                      "timed_out", "timeout_seconds"}));
}

// Both members are built anew for each test, so the log starts empty; the tests that compare the
// complete log depend on that.
class ExecuteCommand : public ::testing::Test {
 protected:
  FakeHost host;
  LogCapture log;
};

// A zero exit code is omitted from the result, so its absence means success. Output is not
// trimmed: the leading blank and the final newline both survive.
TEST_F(ExecuteCommand, SuccessHasNoExitCodeAndKeepsBothStreams) {
  host.addProgram("uptime", "echo ' 10:00:00 up 1 day'\necho note >&2\n");
  ToolOutcome outcome = handleExecuteCommand(args({{"command", "uptime"}}));
  ASSERT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.message, "");
  const json::object& r = resultOf(outcome);
  EXPECT_EQ(keysOf(r),
            (std::vector<std::string>{"command", "accepted", "stdout", "stderr", "duration", "timeout_seconds"}));
  EXPECT_EQ(text(r.at("command")), "uptime");
  EXPECT_EQ(r.at("accepted"), true);
  EXPECT_EQ(text(r.at("stdout")), " 10:00:00 up 1 day\n");
  EXPECT_EQ(text(r.at("stderr")), "note\n");
  EXPECT_EQ(r.at("timeout_seconds").to_number<int64_t>(), 30);
  // The duration cannot be predicted, so only its unit is checked; the log must then show the very
  // same text as the result.
  std::string duration(r.at("duration").as_string());
  EXPECT_TRUE(duration.ends_with("ms") || duration.ends_with("s")) << duration;
  EXPECT_TRUE(log.contains("[MCP] Executing whitelisted command: uptime (timeout: 30s)"));
  EXPECT_TRUE(log.contains("[MCP] Command completed successfully in " + duration + " (exit code: 0)"));
}

TEST_F(ExecuteCommand, FailureStatusSignalAndStartError) {
  host.addProgram("df", "echo partial\nexit 3\n");
  // Held in a variable because resultOf refers into it; the same goes for the second outcome
  // below.
  ToolOutcome first = handleExecuteCommand(args({{"command", "df"}}));
  const json::object& failed = resultOf(first);
  EXPECT_EQ(text(failed.at("command")), "df -h");
  EXPECT_EQ(failed.at("exit_code").to_number<int64_t>(), 3);
  EXPECT_EQ(text(failed.at("stdout")), "partial\n");
  EXPECT_FALSE(failed.contains("reason"));
  EXPECT_FALSE(failed.contains("timed_out"));
  EXPECT_TRUE(log.contains("[MCP] Command failed with exit code 3"));

  // The shell kills itself, so there is no exit status to report and -1 stands in for it. No
  // reason is given, unlike after a timeout, which also reports -1.
  host.addProgram("free", "kill -9 $$\n");
  ToolOutcome second = handleExecuteCommand(args({{"command", "free"}}));
  const json::object& killed = resultOf(second);
  EXPECT_EQ(killed.at("exit_code").to_number<int64_t>(), -1);
  EXPECT_FALSE(killed.contains("reason"));
  EXPECT_TRUE(log.contains("[MCP] Command failed with exit code -1"));

  // Found on PATH, but its interpreter does not exist: the start itself fails.
  std::string vmstat = host.dir.write("bin/vmstat", "#!/nonexistent/interpreter\n");
  ::chmod(vmstat.c_str(), 0755);
  ToolOutcome outcome = handleExecuteCommand(args({{"command", "vmstat"}}));
  // A start error still counts as a successful tool call, because the command was accepted; exit
  // code 1 and the reason carry the failure.
  ASSERT_TRUE(outcome.ok);
  const json::object& unstarted = resultOf(outcome);
  EXPECT_EQ(unstarted.at("exit_code").to_number<int64_t>(), 1);
  EXPECT_EQ(text(unstarted.at("reason")), "Failed to execute: fork/exec " + vmstat + ": no such file or directory");
}

TEST_F(ExecuteCommand, TimeOutKillsTheGroupAndKeepsEarlierOutput) {
  // The background grandchild holds the output pipe open; the group kill ends it too.
  host.addProgram("uptime", "echo before\nsleep 30 &\nsleep 30\n");
  auto start = std::chrono::steady_clock::now();
  ToolOutcome outcome = handleExecuteCommand(args({{"command", "uptime"}, {"timeout", 1}}));
  // Three seconds leaves slack above the one-second timeout but is far below the 30-second sleeps,
  // so waiting for either sleep would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_TRUE(outcome.ok);
  const json::object& r = resultOf(outcome);
  EXPECT_EQ(r.at("timed_out"), true);
  EXPECT_EQ(r.at("exit_code").to_number<int64_t>(), -1);
  EXPECT_EQ(text(r.at("reason")), "Command timed out after 1 seconds");
  EXPECT_EQ(text(r.at("stdout")), "before\n");
  EXPECT_EQ(r.at("timeout_seconds").to_number<int64_t>(), 1);
  EXPECT_TRUE(hasLinePrefix(log, "[MCP] Command timed out after 1"));
}

// Whole numbers, fractions and numeric strings are read, with 45.9 cut to 45; "4 5" and true fall
// back to 30. Anything above 300 is lowered to 300.
TEST_F(ExecuteCommand, TimeoutArgumentIsClamped) {
  host.addProgram("uptime", "exit 0\n");
  struct Case {
    json::value timeout;  // null: absent
    // The two differ only for values below 1: a timeout of -5 is logged as -5 but runs with 30,
    // whereas 1000 is already lowered to 300 when logged.
    int64_t logged;
    int64_t applied;
  } cases[] = {
      {nullptr, 30, 30}, {0, 0, 30},      {-5, -5, 30},   {1000, 300, 300}, {"45", 45, 45},
      {45.9, 45, 45},    {"4 5", 30, 30}, {true, 30, 30}, {300, 300, 300},  {1, 1, 1},
  };
  for (const auto& c : cases) {
    json::object a = args({{"command", "uptime"}});
    if (!c.timeout.is_null()) a["timeout"] = c.timeout;
    ToolOutcome outcome = handleExecuteCommand(a);
    ASSERT_TRUE(outcome.ok);
    EXPECT_EQ(resultOf(outcome).at("timeout_seconds").to_number<int64_t>(), c.applied) << c.timeout;
    // The log grows across the cases, and each run ends with a start line followed by a completion
    // line, so the start line of the latest run is second from the end.
    EXPECT_EQ(log.lines().at(log.lines().size() - 2),
              "[MCP] Executing whitelisted command: uptime (timeout: " + std::to_string(c.logged) + "s)")
        << c.timeout;
  }
}

// The message stays empty because the reason travels in the data, which keeps the same shape as a
// normal result.
TEST_F(ExecuteCommand, RefusedNameIsDataAndLogged) {
  ToolOutcome outcome = handleExecuteCommand(args({{"command", "rm"}}));
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.message, "");
  EXPECT_EQ(json::writeTrusted(outcome.data),
            R"({"command":"rm","accepted":false,"reason":"Command 'rm' is not in whitelist"})");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"[MCP] Command execution denied: rm - Command 'rm' is not in whitelist"}));

  // A name cannot forge a log line.
  handleExecuteCommand(args({{"command", "x\n2025/01/01 00:00:00 [MCP] forged"}}));
  // The newline appears as a backslash and an n in both places where the name is printed, so the
  // entry remains one line.
  EXPECT_EQ(log.lines().back(),
            "[MCP] Command execution denied: x\\n2025/01/01 00:00:00 [MCP] forged - Command "
            "'x\\n2025/01/01 00:00:00 [MCP] forged' is not in whitelist");
}

// The name is whitelisted, so the refusal comes from the binary lookup. The second host, made
// without the system path, keeps an installed netstat from being found.
TEST_F(ExecuteCommand, MissingBinaryIsRefused) {
  FakeHost bare(/*withSystemPath=*/false);
  ToolOutcome outcome = handleExecuteCommand(args({{"command", "netstat"}}));
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(text(resultOf(outcome).at("reason")), "Binary 'netstat' not found on system");
  EXPECT_EQ(resultOf(outcome).at("accepted"), false);
}

// A value that is not a string, or is empty, is treated like an absent one. Unlike a refused name,
// this sets the message, leaves the data null and logs nothing.
TEST_F(ExecuteCommand, MissingCommandArgument) {
  json::value values[] = {nullptr, 5, "", true, json::array{"df"}};
  for (const auto& value : values) {
    json::object a;
    if (!value.is_null()) a["command"] = value;
    ToolOutcome outcome = handleExecuteCommand(a);
    EXPECT_FALSE(outcome.ok) << value;
    EXPECT_EQ(outcome.message, "Missing required parameter: 'command'") << value;
    EXPECT_TRUE(outcome.data.is_null()) << value;
  }
  EXPECT_TRUE(log.lines().empty());
}

// Listing covers the whole table whatever is installed; a missing binary only turns available to
// false.
TEST(ListCommands, ShapeAndAvailability) {
  FakeHost host(/*withSystemPath=*/false);
  host.addProgram("df", "exit 0\n");
  ToolOutcome outcome = handleListCommands({});
  ASSERT_TRUE(outcome.ok);
  const json::object& listing = resultOf(outcome);
  EXPECT_EQ(keysOf(listing), (std::vector<std::string>{"commands", "count"}));
  EXPECT_EQ(listing.at("count").to_number<int64_t>(), 14);
  const json::array& commands = listing.at("commands").as_array();
  ASSERT_EQ(commands.size(), 14u);
  std::map<std::string, bool> available;
  for (const auto& entry : commands) {
    const json::object& e = entry.as_object();
    // These keys are in alphabetical order, unlike the fields of an execution result.
    EXPECT_EQ(keysOf(e), (std::vector<std::string>{"available", "binary", "command", "description", "name"}));
    available[std::string(e.at("name").as_string())] = e.at("available").as_bool();
    // This entry has a command line longer than its binary name, so mixing up the two fields would
    // show.
    if (text(e.at("name")) == "ip") {
      EXPECT_EQ(text(e.at("binary")), "ip");
      EXPECT_EQ(text(e.at("command")), "ip addr");
      EXPECT_EQ(text(e.at("description")), getCommandDescription("ip"));
    }
  }
  EXPECT_TRUE(available.at("df"));
  EXPECT_TRUE(available.at("docker_ps"));   // the shared fake docker
  EXPECT_TRUE(available.at("journalctl"));  // the shared fake journalctl
  EXPECT_FALSE(available.at("netstat"));
  EXPECT_FALSE(available.at("uptime"));
}

}  // namespace
}  // namespace luma
