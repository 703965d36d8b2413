/*
 * Turns the call's JSON arguments into a journalctl argument vector, runs it, and returns the text
 * together with the line limit and unit that were asked for.
 */
#include "tools/host_logs.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "base/process.h"

namespace luma {

namespace {

constexpr int64_t kDefaultLines = 50;

}  // namespace

std::vector<std::string> hostLogsCommand(const json::object& arguments) {
  std::vector<std::string> argv = {"journalctl", "-n", std::to_string(getIntParam(arguments, "lines", kDefaultLines)),
                                   "--no-pager"};
  auto optional = [&](std::string_view key, std::string_view flag) {
    std::string value = getStringParam(arguments, key, "");
    // An absent or empty value adds neither flag nor value; a flag left alone would take the next
    // flag as its value.
    if (value.empty()) return;
    argv.emplace_back(flag);
    argv.push_back(std::move(value));
  };
  optional("unit", "-u");
  optional("priority", "-p");
  optional("since", "--since");
  optional("grep", "--grep");
  return argv;
}

ToolOutcome handleHostLogs(const json::object& arguments) {
  using namespace std::chrono_literals;
  // Read with the same key and default as the -n value, so it reports the limit requested, not the
  // number of lines returned.
  int64_t lines = getIntParam(arguments, "lines", kDefaultLines);
  process::RunResult run = process::run(hostLogsCommand(arguments), process::deadlineAfter(15s));
  if (!run.ok()) return toolFailure("Failed to retrieve logs: " + run.error->message());
  json::object data;  // keys in sorted order
  data["lines"] = lines;
  data["logs"] = json::takeString(std::move(run.output));  // held once from here on
  data["unit"] = getStringParam(arguments, "unit", "");
  return toolSuccess(std::move(data));
}

}  // namespace luma
