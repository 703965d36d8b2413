// The tool reference (docs/tools.md) and the task list of docs/protocol.md against the golden
// tools/list: the pages name exactly the tools the server lists, and exactly those that run as
// tasks, so that a tool added, renamed or dropped cannot leave the pages behind.
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace luma {
namespace {

using Names = std::set<std::string>;

// The tools that may run as tasks. The golden tools/list is the one of a request that declares
// no revision, which shows no execution.taskSupport, so the set is written here.
const Names kTaskTools = {"install_package",   "execute_command", "top_directories", "host_logs",
                          "docker_disk_usage", "log_file_sizes",  "container_logs"};

Names goldenTools() {
  Names names;
  boost::json::value list = boost::json::parse(test::readFile(test::fixture("golden/tools_list.json")));
  for (const boost::json::value& tool : list.at("result").at("tools").as_array())
    names.insert(std::string(tool.at("name").as_string()));
  return names;
}

TEST(ToolDocs, ReferenceTableNamesTheListedToolsAndTheTaskTools) {
  // Rows of the table: "| `name` | arguments | failure shape | yes |", with "(not listed)" after
  // the name of a tool that tools/list does not show, and "yes" in the last cell for a task tool.
  const std::regex row(R"(^\| `([a-z_]+)`( \(not listed\))? \|.*\| (yes|–) \|$)");
  std::istringstream page(test::readFile(LUMA_SOURCE_DIR "/docs/tools.md"));
  Names listed, tasks;
  std::string line;
  std::smatch m;
  while (std::getline(page, line)) {
    if (!std::regex_match(line, m, row)) continue;
    if (!m[2].matched) listed.insert(m[1]);
    if (m[3] == "yes") tasks.insert(m[1]);
  }
  const Names golden = goldenTools();
  EXPECT_EQ(listed, golden);
  EXPECT_EQ(tasks, kTaskTools);
  for (const std::string& tool : kTaskTools) EXPECT_TRUE(golden.count(tool)) << tool << " is not listed";
}

TEST(ToolDocs, ProtocolPageNamesTheTaskTools) {
  // "Tools that run as tasks: `install_package`, ... (the quick ...": the names before the "(".
  const std::string text = test::readFile(LUMA_SOURCE_DIR "/docs/protocol.md");
  const std::string lead = "Tools that run as tasks:";
  const size_t start = text.find(lead);
  ASSERT_NE(start, std::string::npos) << "docs/protocol.md has no list of the tools that run as tasks";
  const std::string list = text.substr(start + lead.size(), text.find('(', start) - start - lead.size());
  Names named;
  const std::regex name("`([a-z_]+)`");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), name); it != std::sregex_iterator(); ++it)
    named.insert((*it)[1]);
  EXPECT_EQ(named, kTaskTools);
}

}  // namespace
}  // namespace luma
