// The example configuration shipped in the package must load, and the values it shows must be the
// defaults that the loader applies, so that copying it changes nothing an operator did not edit.
#include <gtest/gtest.h>

#include <yaml-cpp/yaml.h>

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "config/config.h"
#include "config/config_load.h"
#include "config/options.h"
#include "support/test_support.h"

namespace luma {
namespace {

const std::string kExample = std::string(LUMA_FIXTURES_DIR) + "/../../packaging/config.example.yaml";

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST(ConfigExample, LoadsAsShipped) {
  Result<Config> c = loadConfig(kExample);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE(c->Monitoring.Enabled);
  EXPECT_FALSE(c->MCP.Enabled);
  EXPECT_EQ(c->MCP.APIKey, "");
  EXPECT_TRUE(c->ContainerDeploy.AllowedImagePrefixes.empty());
}

// The example file with every section switched on, and a file that names no optional value,
// both loaded: showing every default means the two load alike.
std::pair<Result<Config>, Result<Config>> exampleAndDefaults() {
  test::TempDir dir;
  std::string example = replaceAll(test::readFile(kExample), "enabled: false", "enabled: true");
  return {
      loadConfig(dir.write("example.yaml", example)),
      loadConfig(dir.write("defaults.yaml",
                           "server:\n  id: srv-0001\nheartbeat_webhook_url: https://hooks.example.com/luma/heartbeat\n"
                           "monitoring:\n  enabled: true\n  network:\n    enabled: true\nmcp:\n  enabled: true\n"
                           "metrics:\n  enabled: true\n"))};
}

TEST(ConfigExample, ShowsTheDefaultsOfEverySection) {
  // With every section switched on, the example must equal a file that names no optional value.
  auto [shown, defaults] = exampleAndDefaults();
  ASSERT_TRUE(shown) << shown.error().message();
  ASSERT_TRUE(defaults) << defaults.error().message();
  const Config& e = *shown;
  const Config& d = *defaults;
  EXPECT_EQ(d.IntervalSeconds, 60);
  EXPECT_EQ(e.IntervalSeconds, d.IntervalSeconds);
  EXPECT_EQ(e.Timezone, d.Timezone);
  EXPECT_EQ(e.Monitoring.IntervalSeconds, d.Monitoring.IntervalSeconds);
  EXPECT_EQ(e.Monitoring.WebhookURL, d.Monitoring.WebhookURL);
  EXPECT_EQ(e.Monitoring.Thresholds.CPUPercent, d.Monitoring.Thresholds.CPUPercent);
  EXPECT_EQ(e.Monitoring.Thresholds.MemoryPercent, d.Monitoring.Thresholds.MemoryPercent);
  EXPECT_EQ(e.Monitoring.Thresholds.DiskPercent, d.Monitoring.Thresholds.DiskPercent);
  EXPECT_EQ(e.Monitoring.Thresholds.SwapPercent, d.Monitoring.Thresholds.SwapPercent);
  EXPECT_EQ(e.Monitoring.Network.BaselineWindow, d.Monitoring.Network.BaselineWindow);
  EXPECT_EQ(e.Monitoring.Network.DeviationMultiplier, d.Monitoring.Network.DeviationMultiplier);
  EXPECT_EQ(e.Monitoring.Network.DurationSeconds, d.Monitoring.Network.DurationSeconds);
  EXPECT_EQ(e.MCP.Port, d.MCP.Port);
  EXPECT_EQ(e.MCP.APIKey, d.MCP.APIKey);
  EXPECT_EQ(e.MCP.Debug, d.MCP.Debug);
  EXPECT_EQ(e.ContainerDeploy.AllowedImagePrefixes, d.ContainerDeploy.AllowedImagePrefixes);
}

// Every key path of the mapping `node` that holds a value rather than a section.
void keysOf(const YAML::Node& node, const std::string& prefix, std::vector<std::string>& keys) {
  for (const auto& entry : node) {
    std::string path = prefix + entry.first.Scalar();
    if (entry.second.IsMap())
      keysOf(entry.second, path + ".", keys);
    else
      keys.push_back(path);
  }
}

TEST(ConfigExample, NamesEveryOptionOfTheTableAndNoOther) {
  std::vector<std::string> keys;
  keysOf(YAML::LoadFile(kExample), "", keys);
  std::vector<std::string> options;
  for (const Option& option : configOptions()) options.emplace_back(option.path);
  EXPECT_EQ(keys, options);  // in the table's order, too
}

TEST(ConfigExample, DocsTableNamesEveryOption) {
  // The table of keys in docs/configuration.md ("| `mcp.port` | integer | 3000 | ...") has a row
  // for each option.
  std::string page = test::readFile(std::string(LUMA_FIXTURES_DIR) + "/../../docs/configuration.md");
  for (const Option& option : configOptions())
    EXPECT_NE(page.find("\n| `" + std::string(option.path) + "` |"), std::string::npos) << option.path;
}

TEST(ConfigExample, ShowsTheDefaultOfEveryOption) {
  // The table-driven form of ShowsTheDefaultsOfEverySection: whatever rows are added later.
  auto [shown, defaults] = exampleAndDefaults();
  ASSERT_TRUE(shown) << shown.error().message();
  ASSERT_TRUE(defaults) << defaults.error().message();
  for (const Option& option : configOptions()) {
    if (option.path == "server.name") continue;  // the example's sample name; there is no default
    std::visit([&](auto field) { EXPECT_EQ(readField(*shown, field), readField(*defaults, field)) << option.path; },
               option.member);
  }
}

}  // namespace
}  // namespace luma
