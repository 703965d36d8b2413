/*
 * Checks how JSON arguments become one journalctl command and how its result becomes a
 * ToolOutcome. hostLogsCommand gives the argument list and handleHostLogs runs it; the fake host
 * records the call, so both are held against the same expected list. Replies have to be set before
 * the handler runs.
 */
#include "tools/host_logs.h"

#include <gtest/gtest.h>

#include "support/fake_host.h"

namespace luma {
namespace {

using test::FakeCall;
using test::FakeHost;

class HostLogs : public ::testing::Test {
 protected:
  FakeHost host;
};

// A text option that is empty or of another type is left out. lines falls back to 50, accepts
// numeric text and is cut to a whole number, 7.9 to 7.
TEST_F(HostLogs, ArgumentsReachJournalctlOneEach) {
  struct Case {
    std::string name;
    json::object arguments;
    std::vector<std::string> argv;
  } cases[] = {
      {"defaults", {}, {"-n", "50", "--no-pager"}},
      {"all given",
       {{"lines", 20},
        {"unit", "nginx.service"},
        {"priority", "err"},
        {"since", "1 hour ago"},
        {"grep", "Failed password for"}},
       {"-n", "20", "--no-pager", "-u", "nginx.service", "-p", "err", "--since", "1 hour ago", "--grep",
        "Failed password for"}},
      {"unit as a number, empty texts", {{"unit", 5}, {"priority", ""}, {"grep", nullptr}}, {"-n", "50", "--no-pager"}},
      {"lines as text and fraction",
       {{"lines", "120"}, {"since", "today"}},
       {"-n", "120", "--no-pager", "--since", "today"}},
      {"values that look like options stay values",
       {{"lines", 7.9}, {"unit", "--all"}, {"grep", "-e x; rm -rf / $(id)"}},
       {"-n", "7", "--no-pager", "-u", "--all", "--grep", "-e x; rm -rf / $(id)"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"journalctl"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    EXPECT_EQ(hostLogsCommand(c.arguments), argv) << c.name;
    ToolOutcome outcome = handleHostLogs(c.arguments);
    ASSERT_TRUE(outcome.ok) << c.name << ": " << outcome.message;
    // One host serves all the cases and its record grows, so only the last call belongs to this
    // case.
    EXPECT_EQ(host.calls().back(), (FakeCall{"journalctl", c.argv})) << c.name;
  }
}

TEST_F(HostLogs, DataObject) {
  host.reply("journalctl.any.out", "line one\nline two\n");
  json::object arguments{{"lines", "2"}, {"unit", "ssh.service"}};
  ToolOutcome outcome = handleHostLogs(arguments);
  ASSERT_TRUE(outcome.ok);
  // The data shows the values used, not those given: the text "2" comes back as the number 2, and
  // further down a unit of true as an empty text.
  EXPECT_EQ(json::writeTrusted(outcome.data), R"({"lines":2,"logs":"line one\nline two\n","unit":"ssh.service"})");
  host.reply("journalctl.any.out", "");
  EXPECT_EQ(json::writeTrusted(handleHostLogs({{"unit", true}}).data), R"({"lines":50,"logs":"","unit":""})");
}

TEST_F(HostLogs, FailedRun) {
  host.reply("journalctl.any.err", "Failed to add match 'x': Invalid argument\n");
  host.reply("journalctl.any.status", "1");
  ToolOutcome outcome = handleHostLogs({});
  EXPECT_FALSE(outcome.ok);
  // The message carries the exit status only; what journalctl wrote to stderr is not in it.
  EXPECT_EQ(outcome.message, "Failed to retrieve logs: exit status 1");
  EXPECT_TRUE(outcome.data.is_null());
}

}  // namespace
}  // namespace luma
