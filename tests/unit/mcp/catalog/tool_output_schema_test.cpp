// What tools/list shows under each protocol revision, and every tool's structured results, on
// its success and failure paths, against the outputSchema that its entry shows.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "mcp/tasks/task_methods.h"
#include "mcp/catalog/tool_catalog.h"
#include "mcp/catalog/tool_envelope.h"
#include "monitoring/network.h"
#include "support/fake_clock.h"
#include "support/fake_host.h"
#include "support/json_schema_check.h"
#include "support/scripted_metrics.h"
#include "support/test_support.h"
#include "tools/host_metrics.h"
#include "tools/packages.h"
#include "support/mcp_test_util.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

// Checks the written tools/list text under the protocol revisions, then runs the tools that
// declare a schema and validates their structured results against it. The list tests parse that
// text with listed() and find the declaration behind an entry with row(). The fixture holds one
// config, clock, metrics source, network monitor and server for the whole table of cases, while a
// case brings its own fake host. An outcome passes through wrapToolOutcome, is written and parsed
// again, and then meets the schema checker.
json::value listed(ProtocolRevision revision) {
  Result<json::value> parsed = json::parse(writtenToolsListResult(revision));
  EXPECT_TRUE(parsed.ok());
  // EXPECT_TRUE does not stop the function, so a failed parse still has to return something: a
  // null value rather than a read from a result that holds none.
  return parsed ? *parsed : json::value();
}

// An unknown name is recorded as a failure and answered with the first row, so the reference stays
// valid and the caller can go on; this needs a table with at least one row. The reference points
// into the table itself, not at a copy.
const ToolDeclaration& row(std::string_view name) {
  for (const ToolDeclaration& tool : builtinToolTable()) {
    if (tool.name == name) return tool;
  }
  ADD_FAILURE() << "no tool " << name;
  return builtinToolTable().front();
}

TEST(ToolListRevisions, OlderRevisionsKeepTheirBytes) {
  const std::string& oldest = writtenToolsListResult(ProtocolRevision::V2024_11_05);
  EXPECT_EQ(&oldest, &writtenToolsListResult(ProtocolRevision::V2024_11_05));  // written once
  // The stored text has to equal a fresh write of the table, so it cannot drift from the
  // declarations.
  EXPECT_EQ(oldest, json::writeTrusted(toolsListResult(builtinToolTable())));
  // The golden file holds a whole JSON-RPC reply, so the list is looked for as its tail: the
  // `result` key before it, the closing brace and newline after it. The id in front plays no part.
  EXPECT_NE(test::readFile(test::fixture("golden/tools_list.json")).find(",\"result\":" + oldest + "}\n"),
            std::string::npos)
      << "the 2024-11-05 list is no longer the golden one";
  EXPECT_EQ(writtenToolsListResult(ProtocolRevision::V2025_03_26), oldest);
  // With its quotes the search matches a key or a whole string, not the word inside a longer
  // description.
  EXPECT_EQ(oldest.find("\"title\""), std::string::npos);
  EXPECT_EQ(oldest.find("\"outputSchema\""), std::string::npos);
}

// From 2025-06-18 each entry is the older one plus its title and, for every tool whose results
// carry structuredContent (all styles but Plain), an object schema; in 2025-11-25 also the
// execution member of the tools that run as tasks.
TEST(ToolListRevisions, TitlesAndOutputSchemasFromTheirRevision) {
  // The baseline: newer entries are stripped of their additions below and must then equal the
  // entry at the same index here.
  const json::value oldest = listed(ProtocolRevision::V2024_11_05);
  const json::array& old = oldest.at("tools").as_array();
  for (ProtocolRevision revision : kProtocolRevisions) {
    if (!hasToolTitlesAndOutputSchemas(revision)) continue;
    SCOPED_TRACE(std::string(revisionName(revision)));
    const std::string& text = writtenToolsListResult(revision);
    EXPECT_EQ(&text, &writtenToolsListResult(revision));
    EXPECT_EQ(text, json::writeTrusted(toolsListResult(builtinToolTable(), revision)));
    const json::value list = listed(revision);
    const json::array& tools = list.at("tools").as_array();
    // An ASSERT, because `old` is indexed with the same `i` below and a shorter list would be read
    // past its end.
    ASSERT_EQ(tools.size(), old.size());
    for (size_t i = 0; i < tools.size(); ++i) {
      // A copy, since the added members are erased from it before the comparison.
      json::object entry = tools[i].as_object();
      const ToolDeclaration& tool = row(entry.at("name").as_string());
      SCOPED_TRACE(std::string(tool.name));
      ASSERT_TRUE(entry.contains("title"));
      EXPECT_EQ(entry.at("title"), json::value(tool.title));
      EXPECT_FALSE(tool.title.empty());
      EXPECT_EQ(entry.contains("outputSchema"), tool.style != ToolStyle::Plain);
      if (const json::value* schema = entry.if_contains("outputSchema")) {
        EXPECT_EQ(schema->at("type"), json::value("object"));
        EXPECT_EQ(*schema, tool.outputSchema());
      }
      // Both conditions are needed: a tool with runsLong set shows no `execution` under a revision
      // without task-augmented calls.
      EXPECT_EQ(entry.contains("execution"), hasTaskAugmentedCalls(revision) && tool.runsLong);
      // Erasing a key that is absent does nothing, so entries without a schema or `execution` need
      // no special case. Comparing by index also pins the order of the tools.
      entry.erase("title");
      entry.erase("outputSchema");
      entry.erase("execution");
      EXPECT_EQ(entry, old[i].as_object());
    }
  }
  // A tool declared without them (as in the tests' own tables) shows neither.
  static const ToolTable bare = {{"bare", "d", {}, true, true, ToolStyle::Envelope, &test::stubTool}};
  // The list must be written anew for the swapped table. If the texts made for the built-in tools
  // were still returned here, the two revisions would differ by their titles and the check would
  // fail.
  test::ScopedToolTable tools(bare);
  EXPECT_EQ(writtenToolsListResult(ProtocolRevision::V2025_11_25),
            writtenToolsListResult(ProtocolRevision::V2024_11_05));
}

// Arrays are compared, so the order of the statuses counts as well as their spelling. The list is
// kept by hand: a status added to the schema has to be added here at the same position.
TEST(ToolListRevisions, InstallStatusesAreTheSchemasEnum) {
  json::array statuses;
  for (InstallStatus s :
       {InstallStatus::Safe, InstallStatus::Denied, InstallStatus::AlreadyInstalled, InstallStatus::PackageNotFound,
        InstallStatus::NoInstallationCandidate, InstallStatus::DependencyError, InstallStatus::Error,
        InstallStatus::Installed, InstallStatus::InstallFailed}) {
    statuses.emplace_back(toString(s));
  }
  EXPECT_EQ(row("install_package").outputSchema().at("properties").at("status").at("enum"), json::value(statuses));
}

// The checker the test below relies on finds what a validating client would reject.
TEST(ToolListRevisions, SchemaCheckerFindsMismatches) {
  // One schema exercises `required`, `type` as a name and as a list, `enum`, `items` and `anyOf`.
  // Members it does not mention, such as `extra` below, are no violation.
  const json::value schema = *json::parse(R"({"type":"object","required":["n","list"],"properties":{
      "n":{"type":"integer"},"x":{"type":"number"},"s":{"type":"string","enum":["a","b"]},
      "list":{"type":["array","null"],"items":{"type":"object","required":["id"]}},
      "any":{"anyOf":[{"type":"string"},{"type":"boolean"}]}}})");
  // `violations` is the exact number of mismatches, not just whether there are some. The case with
  // 3 has `s` outside its enum, a string where `x` wants a number, and a 2 that is neither string
  // nor boolean. 7.0 passes as an integer and 7.5 does not. The top-level `[]` counts once, for
  // its type, with nothing added for the missing members.
  struct Case {
    const char* instance;
    size_t violations;
  } cases[] = {
      {R"({"n":7,"list":null})", 0},
      {R"({"n":7.0,"x":1.5,"s":"b","list":[{"id":1}],"any":true,"extra":{}})", 0},
      {R"({"n":7.5,"list":[]})", 1},
      {R"({"n":"7","list":[]})", 1},
      {R"({"list":[]})", 1},
      {R"({"n":1,"list":[{"id":1},{}]})", 1},
      {R"({"n":1,"list":{}})", 1},
      {R"({"n":1,"list":[],"s":"c","x":"1","any":2})", 3},
      {R"([])", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::schemaViolations(schema, *json::parse(c.instance)).size(), c.violations) << c.instance;
  }
  // A keyword the checker does not know is itself a violation. Otherwise a schema that began to
  // use one would pass without that part being checked; the empty object here breaks no other
  // rule.
  EXPECT_EQ(test::schemaViolations(*json::parse(R"({"type":"object","additionalProperties":false})"), json::object()),
            std::vector<std::string>{"/: unsupported schema keyword \"additionalProperties\""});
}

// Every tool with an outputSchema, through its catalog handler and wrapper, against fake host
// programs, scripted metrics, or this host where reading it is harmless.
class ToolOutputSchemas : public ::testing::Test {
 protected:
  // The body runs after the members are built, so `server` is made from the config as it stood
  // before this assignment. The traffic cases hand `config` to checkNetwork themselves.
  ToolOutputSchemas() {
    config.Monitoring.Network = {true, 12, 3, 300};
    source.pushNet(0, 0);
  }

  // Runs one case; returns whether the reply carried structuredContent (after checking it).
  bool check(const std::string& toolName, const ToolOutcome& outcome) {
    const ToolDeclaration& tool = row(toolName);
    MethodOutcome wrapped = wrapToolOutcome(tool.style, outcome);
    // Depending on the style, a failure may come back as the other alternative of the variant.
    // get_if then gives null and the reply counts as one without structured data.
    const json::value* result = std::get_if<json::value>(&wrapped);
    if (!result || !result->as_object().contains("structuredContent")) return false;
    // As the client reads it: written and parsed again.
    Result<std::string> written = json::write(result->at("structuredContent"));
    EXPECT_TRUE(written.ok());
    // If the write failed, `null` is parsed instead, so the function can carry on; the failure is
    // already recorded.
    json::value structured = json::parse(written ? *written : "null").value();
    EXPECT_NE(tool.outputSchema, nullptr);
    // Data without a schema to check it has just been recorded as a failure. The answer is still
    // true, because it tells what the reply carried, not whether it was valid.
    if (!tool.outputSchema) return true;
    for (const std::string& v : test::schemaViolations(tool.outputSchema(), structured)) {
      ADD_FAILURE() << v << "\nin " << json::writeTrusted(structured);
    }
    return true;
  }

  // The order of these members matters: they are built from top to bottom and destroyed in
  // reverse. `network` takes `source` and `clock`, and `server` takes `config`, `jobs` and the
  // address of `network`, so each has to come after what it uses.
  Config config;
  DeployJobManager jobs;
  test::FakeClock clock;
  test::ScriptedMetrics source;
  NetworkMonitor network{source, clock};
  MCPServer server = MCPServer::fromConfig(config, jobs, &network);
};

TEST_F(ToolOutputSchemas, EverySuccessAndFailurePath) {
  // `Ok` is about the tool's outcome, not its subject: a command that exits with 3 or times out,
  // and a dry run whose plan is refused, are all `Ok`.
  enum Expect { Ok, FailsWithData, Fails };  // the last without structuredContent
  using Setup = std::function<void(const test::FakeHost&)>;
  struct Case {
    std::string tool;
    std::string path;
    Expect expect;
    json::object arguments;
    Setup setup = nullptr;
    std::function<ToolOutcome()> run = nullptr;  // instead of the catalog handler with `arguments`
  };
  // Canned replies of the shared fakes (file name, content), and programs of the test's own.
  auto canned = [](std::vector<std::pair<std::string, std::string>> files) -> Setup {
    // Captured by copy, because the setup is kept in the case table and runs long after this call
    // has returned.
    return [files](const test::FakeHost& h) {
      for (const auto& [name, content] : files) h.reply(name, content);
    };
  };
  auto program = [](std::string name, std::string body) -> Setup {
    return [name, body](const test::FakeHost& h) { h.addProgram(name, body); };
  };
  // A recorded apt-get plan played by dry runs.
  auto plan = [](const std::string& sample) {
    // Renames a recording to the files the fake apt-get replies from, so `apt/htop-new.out`
    // becomes `apt-get.dry-run.out`. A part that was not recorded is left out instead of being
    // added empty.
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* ext : {"out", "err", "status"}) {
      std::string recorded = test::fixture("apt/" + sample + "." + ext);
      if (std::filesystem::exists(recorded))
        files.emplace_back(std::string("apt-get.dry-run.") + ext, test::readFile(recorded));
    }
    return files;
  };
  // Appends to its own copy of the plan. The dry-run replies stay as recorded and the install
  // replies alone report the lock error and status 100.
  auto withInstallFailing = [](std::vector<std::pair<std::string, std::string>> files) {
    files.emplace_back("apt-get.install.err", "E: Could not get lock /var/lib/dpkg/lock-frontend\n");
    files.emplace_back("apt-get.install.status", "100");
    return files;
  };
  auto scriptedMetrics = [&](bool readable) {
    test::ScriptedMetrics s;
    if (readable) {
      s.pushCPU(12.5);
      // The ull suffix matters: 8 << 30 does not fit a 32-bit int. The figures agree with one
      // another, as 1 GiB of 8 is 12.5 percent and 25 GiB of 100 is 25 percent.
      s.memory.push(host::VirtualMemory{8ull << 30, 1ull << 30, 6ull << 30, 12.5});
      s.partitionList.push(std::vector<host::Partition>{{"/dev/vda1", "/", "ext4"}});
      s.disk.push(host::DiskUsage{100ull << 30, 25ull << 30, 75ull << 30, 25});
    } else {
      // Nothing is pushed here and the host name is an error, yet the outcome is wrapped as a
      // success, so the schema has to admit a result with its readings missing.
      s.host = Error("no hostname");
    }
    return toolSuccess(collectHostMetrics(config, !readable, s, clock));
  };
  // Calls topSwapProcesses directly, so that the process list is the scripted one: a swapped
  // process, none, or an error.
  auto swap = [](std::vector<test::ScriptedMetrics::Process> processes, bool listFails) {
    test::ScriptedMetrics s;
    s.processes = std::move(processes);
    if (listFails) s.processListError = Error("open /proc: permission denied");
    return topSwapProcesses(5, s);
  };
  // Works on the fixture's shared monitor and source, so the order of the network cases counts:
  // the first reading comes before the deviation, and the failing reading comes last because it
  // leaves the scripted queue with just an error.
  auto traffic = [&](bool deviating, bool readingFails) {
    if (deviating) {
      // Three steady readings of 10 and then a jump to 1000, with outbound traffic held at 10 so
      // that inbound alone moves.
      for (double kbps : {10.0, 10.0, 10.0, 1000.0}) {
        SystemMetrics sample;
        sample.NetworkInKBps = kbps;
        sample.NetworkOutKBps = 10;
        network.checkNetwork(sample, config);
      }
      // The fake clock moves 150 seconds past the jump without any waiting.
      clock.advance(150s);
    }
    if (readingFails) {
      // Cleared first, so that a reading still queued cannot be served in place of the error.
      source.netTotal.clear();
      source.netTotal.push(Error("boom"));
    }
    ToolOutcome out = row("network_traffic").handler(server.toolContext(), {});
    // Guards the case itself: without a real deviation the plain reading would also satisfy the
    // schema, and `deviation_duration` would go unchecked. `out.ok` is tested first so that
    // as_object is not tried on a failure.
    if (deviating) {
      EXPECT_TRUE(out.ok && out.data.as_object().contains("deviation_duration"));
    }
    return out;
  };
  const test::ScriptedMetrics::Process swapped{
      901, {}, {}, {}, "Name:\tpostgres\nVmSwap:\t 2048 kB\n", std::string("postgres")};

  // A listed tool with a schema needs an `Ok` case here, and one whose style carries failure data
  // needs a `FailsWithData` case too, or the loop after the cases fails.
  const std::vector<Case> cases = {
      {"list_containers",
       "two containers",
       Ok,
       {{"all", "true"}},
       canned({{"docker.ps.out",
                "abc|web|nginx|Up 1 hour|running|2025-03-01 14:05:09 +0000 UTC\n"
                "def|db|postgres:16|Exited (0) 2 days ago|exited|2025-02-01 10:00:00 +0000 UTC\n"}})},
      {"list_containers", "none", Ok, {}},
      {"list_containers", "engine down", Fails, {}, canned({{"docker.down", ""}})},
      {"list_containers", "ps fails", Fails, {}, canned({{"docker.ps.status", "1"}})},
      {"container_status",
       "running",
       Ok,
       {{"container", "web"}},
       canned({{"docker.inspect_web.out", R"([{"Id":"c1","Config":{"Env":["TOKEN=x"]}}])"},
               {"docker.stats_web.out", "0.05%|12.5MiB / 1.944GiB|0.63%|1.2kB / 0B|8.19kB / 4.1kB\n"}})},
      {"container_status",
       "stopped: no stats",
       Ok,
       {{"container", "old"}},
       canned({{"docker.inspect_old.out", "[]\n"}, {"docker.stats_old.status", "1"}})},
      {"container_status", "not found", Fails, {{"container", "gone"}}, canned({{"docker.inspect_gone.status", "1"}})},
      {"container_logs",
       "logs",
       Ok,
       {{"container", "web"}, {"lines", 5}, {"timestamps", "true"}},
       canned({{"docker.logs_web.out", "GET / 200\n"}})},
      {"container_logs", "no container", Fails, {}},
      {"host_metrics", "this host", Ok, {{"all_disks", "true"}}},
      {"host_metrics", "scripted, with a disk", Ok, {}, nullptr, [&] { return scriptedMetrics(true); }},
      {"host_metrics", "nothing readable", Ok, {}, nullptr, [&] { return scriptedMetrics(false); }},
      {"host_logs", "journal", Ok, {{"lines", 2}, {"unit", "ssh"}}},
      {"host_logs", "journalctl fails", Fails, {}, canned({{"journalctl.any.status", "1"}})},
      {"install_package", "safe dry run", Ok, {{"package", "htop"}}},
      {"install_package", "installed", Ok, {{"package", "htop"}, {"dry_run", "false"}}},
      {"install_package", "refused plan, dry run", Ok, {{"package", "appstream"}}, canned(plan("appstream-upgrade"))},
      {"install_package",
       "refused plan",
       FailsWithData,
       {{"package", "appstream"}, {"dry_run", "false"}},
       canned(plan("appstream-upgrade"))},
      {"install_package",
       "installation fails",
       FailsWithData,
       {{"package", "htop"}, {"dry_run", "false"}},
       canned(withInstallFailing(plan("htop-new")))},
      {"install_package", "not in the repositories", Ok, {{"package", "nosuch"}}, canned(plan("not-found"))},
      {"install_package", "bad name", Fails, {{"package", "-x"}}},
      {"top_swap_processes", "this host", Ok, {{"limit", 3}}},
      {"top_swap_processes", "scripted, one row", Ok, {}, nullptr, [&] { return swap({swapped}, false); }},
      {"top_swap_processes", "nothing swapped", Ok, {}, nullptr, [&] { return swap({}, false); }},
      {"top_swap_processes", "no process list", Fails, {}, nullptr, [&] { return swap({}, true); }},
      {"network_traffic", "first reading", Ok, {}},
      {"network_traffic", "during a deviation", Ok, {}, nullptr, [&] { return traffic(true, false); }},
      {"network_traffic", "reading fails", Fails, {}, nullptr, [&] { return traffic(false, true); }},
      {"execute_command", "ran", Ok, {{"command", "uptime"}}, program("uptime", "echo ' 10:00 up 3 days'\n")},
      {"execute_command",
       "exit status 3",
       Ok,
       {{"command", "free"}},
       program("free", "echo partial; echo broken >&2; exit 3\n")},
      {"execute_command", "timed out", Ok, {{"command", "df"}, {"timeout", 1}}, program("df", "exec sleep 5\n")},
      {"execute_command", "not whitelisted", FailsWithData, {{"command", "rm"}}},
      {"execute_command", "no command", Fails, {}},
      {"list_commands", "listing", Ok, {}},
  };

  std::set<std::pair<std::string, bool>> covered;  // (tool, ok) of results with structuredContent
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + ": " + c.path);
    // A new host for each case keeps canned replies from reaching the next one. The setup has to
    // run before the tool does.
    test::FakeHost host;
    test::LogCapture log;
    if (c.setup) c.setup(host);
    ToolOutcome outcome = c.run ? c.run() : row(c.tool).handler(server.toolContext(), c.arguments);
    EXPECT_EQ(outcome.ok, c.expect == Ok) << outcome.message;
    bool structured = check(c.tool, outcome);
    // Checked in both directions: a plain failure that suddenly carries data fails here just as
    // missing data does.
    EXPECT_EQ(structured, c.expect != Fails);
    if (structured) covered.insert({c.tool, outcome.ok});
  }

  // Each schema met real data: every tool's success, and the failures that carry data.
  for (const ToolDeclaration& tool : builtinToolTable()) {
    // Unlisted tools and tools without a schema are not required to have a case.
    if (!tool.listed || !tool.outputSchema) continue;
    EXPECT_TRUE(covered.contains({std::string(tool.name), true})) << tool.name << ": no success checked";
    // These two styles can put structured data into a failed result, so a success alone would
    // leave that half of their schema untried.
    if (tool.style == ToolStyle::EnvelopeWithFailureData || tool.style == ToolStyle::Command) {
      EXPECT_TRUE(covered.contains({std::string(tool.name), false})) << tool.name << ": no failure with data checked";
    }
  }
}

}  // namespace
}  // namespace luma
