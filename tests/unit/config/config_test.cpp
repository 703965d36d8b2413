#include "config/config.h"
#include "config/config_load.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config_yaml.h"
#include "config/options.h"
#include "support/test_support.h"

namespace luma {
namespace {

Result<Config> load(const std::string& yaml) {
  test::TempDir dir;
  return loadConfig(dir.write("config.yaml", yaml));
}

constexpr const char* kMinimal = "server:\n  id: srv-1\nheartbeat_webhook_url: http://h/\n";

TEST(ConfigTest, MinimalFileKeepsDisabledSectionsZero) {
  auto c = load(kMinimal);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Server.ID, "srv-1");
  EXPECT_EQ(c->Server.Name, "");
  EXPECT_EQ(c->Timezone, "Europe/Berlin");
  EXPECT_EQ(c->IntervalSeconds, 60);  // the heartbeat default applies at loading, for any section
  EXPECT_FALSE(c->Monitoring.Enabled);
  EXPECT_EQ(c->Monitoring.IntervalSeconds, 0);
  EXPECT_EQ(c->Monitoring.Thresholds.CPUPercent, 0);
  EXPECT_EQ(c->MCP.Port, 0);
  // Limits that code reads whatever the section says take their defaults anyway.
  EXPECT_EQ(c->MCP.MaxConnections, 4096);
  EXPECT_EQ(c->MCP.IdleTimeoutSeconds, 60);
  EXPECT_EQ(c->MCP.MaxQueuedCalls, 256);
  // A Config built in code from defaultConfig() holds the same.
  Config built = defaultConfig();
  EXPECT_EQ(built.MCP.MaxConnections, c->MCP.MaxConnections);
  EXPECT_EQ(built.Monitoring.WebhookRetries, c->Monitoring.WebhookRetries);
  EXPECT_EQ(built.IntervalSeconds, c->IntervalSeconds);
}

// webhook_retries' default stands for a key left out only: 0 turns retries off.
TEST(ConfigTest, WebhookRetriesDefaultOnlyWhenLeftOut) {
  struct Case {
    std::string monitoring;
    int64_t retries;
  } cases[] = {{"", 3},
               {"monitoring:\n  enabled: true\n", 3},
               {"monitoring:\n  enabled: true\n  webhook_retries: 0\n", 0},
               {"monitoring:\n  enabled: true\n  webhook_retries:\n", 3},
               {"monitoring:\n  enabled: true\n  webhook_retries: 5\n", 5},
               {"monitoring:\n  webhook_retries: 0\n", 0}};
  for (const auto& tc : cases) {
    auto c = load(std::string(kMinimal) + tc.monitoring);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->Monitoring.WebhookRetries, tc.retries) << tc.monitoring;
  }
  EXPECT_EQ(Config{}.Monitoring.WebhookRetries, 0);  // the member holds no default of its own
}

TEST(ConfigTest, EnabledSectionsTakeDefaultsOnlyForZero) {
  auto c = load(std::string(kMinimal) +
                "monitoring:\n  enabled: true\n  thresholds:\n    cpu_percent: -1\n    disk_percent: 95.5\n"
                "  network:\n    enabled: true\n    deviation_multiplier: 2.5\n"
                "mcp:\n  enabled: true\n"
                "container_deploy:\n  allowed_image_prefixes: [\"nginx\", 'ghcr.io/acme/']\n"
                "  allowed_env_file_dirs: [/etc/luma/env]\n");
  ASSERT_TRUE(c.ok()) << c.error().message();
  const auto& m = c->Monitoring;
  EXPECT_EQ(m.IntervalSeconds, 300);
  EXPECT_EQ(m.Thresholds.CPUPercent, -1);
  EXPECT_EQ(m.Thresholds.MemoryPercent, 85);
  EXPECT_EQ(m.Thresholds.DiskPercent, 95.5);
  EXPECT_EQ(m.Thresholds.SwapPercent, 20);
  EXPECT_EQ(m.Network.BaselineWindow, 12);
  EXPECT_EQ(m.Network.DeviationMultiplier, 2.5);
  EXPECT_EQ(m.Network.DurationSeconds, 300);
  EXPECT_EQ(c->MCP.Port, 3000);
  EXPECT_EQ(c->MCP.MaxConnections, 4096);
  EXPECT_EQ(c->MCP.IdleTimeoutSeconds, 60);
  EXPECT_EQ(c->MCP.MaxQueuedCalls, 256);
  EXPECT_EQ(c->ContainerDeploy.AllowedImagePrefixes, (std::vector<std::string>{"nginx", "ghcr.io/acme/"}));
  EXPECT_EQ(c->ContainerDeploy.AllowedEnvFileDirs, (std::vector<std::string>{"/etc/luma/env"}));
}

TEST(ConfigTest, DisabledParentLeavesNetworkValuesAlone) {
  auto c = load(std::string(kMinimal) +
                "monitoring:\n  enabled: false\n  network:\n    enabled: true\n"
                "mcp:\n  enabled: true\n  port: 8080\n  api_key: k\n  debug: true\n"
                "unknown_key: 1\nserver_extra:\n  x: [1, 2]\n");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_TRUE(c->Monitoring.Network.Enabled);
  EXPECT_EQ(c->Monitoring.Network.BaselineWindow, 0);
  EXPECT_EQ(c->MCP.Port, 8080);
  EXPECT_EQ(c->MCP.APIKey, "k");
  EXPECT_TRUE(c->MCP.Debug);
}

TEST(ConfigTest, Errors) {
  struct Case {
    const char* yaml;
    const char* error;  // expected message, or its prefix when ending in "..."
  } cases[] = {
      {"", "server.id is required in config"},
      {"heartbeat_webhook_url: http://h/\n", "server.id is required in config"},
      {"server:\n  id: a\n", "heartbeat_webhook_url is required in config"},
      {"interval_seconds: 5\n", "server.id is required in config"},
      {"server:\n  id: \"   \"\nheartbeat_webhook_url: \" \"\n", nullptr},
      {"server:\n  id: a\nheartbeat_webhook_url: u\ninterval_seconds: abc\n", "failed to parse config file: ..."},
      {"server:\n  id: a\nheartbeat_webhook_url: u\ninterval_seconds: 1.5\n", "failed to parse config file: ..."},
      {"server: [1, 2]\n", "failed to parse config file: ..."},
      {"server:\n  id: [a]\n", "failed to parse config file: ..."},
      {"mcp:\n  enabled: maybe\n", "failed to parse config file: ..."},
      {"just a string\n", "failed to parse config file: ..."},
      {"server: {id: a\n", "failed to parse config file: ..."},
      {"container_deploy:\n  allowed_image_prefixes: nginx\n", "failed to parse config file: ..."},
      {"server:\n  id: a\nheartbeat_webhook_url: u\nmonitoring:\n  enabled: true\n  interval_seconds: -5\n",
       "monitoring.interval_seconds must not be negative"},
      {"server:\n  id: a\nheartbeat_webhook_url: u\nmonitoring:\n  enabled: true\n  network:\n    enabled: true\n"
       "    baseline_window: -1\n",
       "monitoring.network.baseline_window must not be negative"},
      {"server:\n  id: a\nheartbeat_webhook_url: u\nmonitoring:\n  enabled: false\n  interval_seconds: -5\n", nullptr},
      {"server:\n  id: a\nheartbeat_webhook_url: u\nmonitoring:\n  enabled: true\n  webhook_retries: 21\n",
       "monitoring.webhook_retries must be at most 20"},
      {"server:\n  id: a\nheartbeat_webhook_url: u\nmonitoring:\n  enabled: true\n  webhook_retries: 20\n", nullptr},
      {"server:\n  id: a\nheartbeat_webhook_url: u\nheartbeat_jitter_seconds: -1\n",
       "heartbeat_jitter_seconds must not be negative"},
      // Seconds that become a duration: at most a year, so that none overflows a clock's duration.
      {"server:\n  id: a\nheartbeat_webhook_url: u\ninterval_seconds: 9300000000\n",
       "interval_seconds must be at most 31536000"},
      {"server:\n  id: a\nheartbeat_webhook_url: u\ninterval_seconds: 31536000\n", nullptr},
      {"server:\n  id: a\nheartbeat_webhook_url: u\nheartbeat_jitter_seconds: 31536001\n",
       "heartbeat_jitter_seconds must be at most 31536000"},
      {"server:\n  id: a\nheartbeat_webhook_url: u\nmonitoring:\n  enabled: true\n  interval_seconds: 9300000000\n",
       "monitoring.interval_seconds must be at most 31536000"},
      {"server:\n  id: a\nheartbeat_webhook_url: u\nmonitoring:\n  enabled: true\n  network:\n    enabled: true\n"
       "    duration_seconds: 9223372036854775807\n",
       "monitoring.network.duration_seconds must be at most 31536000"},
      {"server:\n  id: a\nheartbeat_webhook_url: u\nmcp:\n  idle_timeout_seconds: 31536001\n",
       "mcp.idle_timeout_seconds must be at most 31536000"},
      {"server:\n  id: a\nheartbeat_webhook_url: u\nmonitoring:\n  alertmanager:\n    urls: http://am:9093\n",
       "failed to parse config file: ..."},
  };
  for (const auto& tc : cases) {
    auto c = load(tc.yaml);
    if (!tc.error) {
      EXPECT_TRUE(c.ok()) << tc.yaml << " -> " << c.error().message();
      continue;
    }
    ASSERT_FALSE(c.ok()) << tc.yaml;
    std::string want = tc.error;
    if (want.ends_with("...")) {
      EXPECT_TRUE(c.error().message().starts_with(want.substr(0, want.size() - 3)))
          << tc.yaml << " -> " << c.error().message();
    } else {
      EXPECT_EQ(c.error().message(), want) << tc.yaml;
    }
  }
}

TEST(ConfigTest, TypeErrorNamesKeyAndLine) {
  auto c = load("server:\n  id: a\nheartbeat_webhook_url: u\ninterval_seconds: abc\n");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(),
            "failed to parse config file: yaml: line 4: cannot unmarshal !!str `abc` into int64 (interval_seconds)");
}

TEST(ConfigTest, HeartbeatIntervalBelowOneTakesTheDefault) {
  for (auto [given, loaded] : {std::pair{"0", 60}, {"-5", 60}, {"1", 1}, {"45", 45}}) {
    auto c = load(std::string(kMinimal) + "interval_seconds: " + given + "\n");
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->IntervalSeconds, loaded) << given;
  }
}

TEST(ConfigTest, EveryOptionIsDecodedUnderItsPath) {
  // A mapping where a value belongs fails for every type, naming the option's path and line.
  for (const Option& option : configOptions()) {
    std::string yaml;
    std::string_view path = option.path;
    size_t depth = 0;
    for (size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.')) {
      yaml += std::string(depth * 2, ' ') + std::string(path.substr(0, dot)) + ":\n";
      path.remove_prefix(dot + 1);
      ++depth;
    }
    yaml += std::string(depth * 2, ' ') + std::string(path) + ":\n" + std::string(depth * 2 + 2, ' ') + "x: 1\n";
    auto c = parseConfig(yaml);
    ASSERT_FALSE(c.ok()) << yaml;
    EXPECT_TRUE(c.error().message().starts_with(fmt::format("yaml: line {}: cannot unmarshal !!map into ", depth + 2)))
        << c.error().message();
    EXPECT_TRUE(c.error().message().ends_with(" (" + std::string(option.path) + ")")) << c.error().message();
  }
}

TEST(ConfigTest, TableConditions) {
  // The conditions the loader and the wizard share: monitoring values only when monitoring is
  // enabled, network values only when both are, the MCP port only when MCP is.
  Config c;
  auto applies = [&c](const char* path) { return optionApplies(*findConfigOption(path), c); };
  EXPECT_TRUE(applies("server.id"));
  EXPECT_FALSE(applies("monitoring.interval_seconds"));
  EXPECT_FALSE(applies("mcp.port"));
  c.Monitoring.Network.Enabled = true;
  EXPECT_FALSE(applies("monitoring.network.baseline_window"));
  c.Monitoring.Enabled = true;
  EXPECT_TRUE(applies("monitoring.interval_seconds"));
  EXPECT_TRUE(applies("monitoring.network.baseline_window"));
  c.MCP.Enabled = true;
  EXPECT_TRUE(applies("mcp.port"));
  EXPECT_EQ(findConfigOption("mcp.nope"), nullptr);
}

TEST(ConfigTest, Directory) {
  test::TempDir dir;
  auto c = loadConfig(dir.path());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "failed to read config file: read " + dir.path() + ": is a directory");
}

// A device or a pipe never ends or blocks; a huge file is no configuration: each is refused at
// once instead of being read.
TEST(ConfigTest, OnlyRegularFilesOfBoundedSize) {
  test::TempDir dir;
  std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string huge = dir.write("huge.yaml", "# " + std::string(kMaxConfigBytes, 'x') + "\n");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {fifo, "read " + fifo + ": not a regular file"},
      {huge, "read " + huge + ": larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto loaded = loadConfig(c.path);
    ASSERT_FALSE(loaded.ok()) << c.path;
    EXPECT_EQ(loaded.error().message(), "failed to read config file: " + c.error);
  }
}

TEST(ConfigTest, MissingFile) {
  auto c = loadConfig("/nonexistent/luma.yaml");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "failed to read config file: open /nonexistent/luma.yaml: no such file or directory");
}

// A key in a file that others can read is worth a warning at start, and only then.
TEST(ConfigTest, PermissionWarningForAReadableFileWithAKey) {
  test::TempDir dir;
  std::string path = dir.write("config.yaml", kMinimal);
  Config withKey, noKey;
  withKey.MCP.APIKey = "k3y";
  const std::string warning =
      "Warning: " + path + " is readable by other users and holds the MCP API key; run chmod 600 " + path;
  struct Case {
    mode_t mode;
    bool warns;
  } cases[] = {{0600, false}, {0400, false}, {0700, false}, {0640, true}, {0604, true}, {0644, true}, {0620, false}};
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    EXPECT_EQ(configPermissionWarning(path, withKey), c.warns ? std::optional(warning) : std::nullopt)
        << std::oct << c.mode;
    EXPECT_EQ(configPermissionWarning(path, noKey), std::nullopt) << std::oct << c.mode;
  }
  EXPECT_EQ(configPermissionWarning(dir.path() + "/missing.yaml", withKey), std::nullopt);
  // A path with a line feed cannot start a line of its own.
  std::string odd = dir.write("a\nb.yaml", kMinimal);
  ASSERT_EQ(::chmod(odd.c_str(), 0644), 0);
  EXPECT_EQ(configPermissionWarning(odd, withKey)->find('\n'), std::string::npos);

  // The Alertmanager bearer token is a credential as well.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  Config withToken, withBoth = withKey;
  withToken.Monitoring.Alertmanager.BearerToken = "t0ken";
  withBoth.Monitoring.Alertmanager.BearerToken = "t0ken";
  EXPECT_EQ(configPermissionWarning(path, withToken),
            "Warning: " + path + " is readable by other users and holds the Alertmanager bearer token; run chmod 600 " +
                path);
  EXPECT_EQ(configPermissionWarning(path, withBoth),
            "Warning: " + path +
                " is readable by other users and holds the MCP API key and the Alertmanager bearer token; run "
                "chmod 600 " +
                path);
}

}  // namespace
}  // namespace luma

namespace luma {
namespace {

TEST(ConfigTest, MCPKeysDecodeAndRoundTrip) {
  auto c = load(std::string(kMinimal) +
                "mcp:\n  keys:\n"
                "    - name: monitoring\n      key_sha256: \"" +
                std::string(64, 'a') +
                "\"\n      read_only: true\n"
                "      tools: [host_metrics, host_logs]\n"
                "    - name: ci\n      key: \"s3cret: x\"\n");
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_EQ(c->MCP.Keys.size(), 2u);
  EXPECT_EQ(c->MCP.Keys[0].Name, "monitoring");
  EXPECT_EQ(c->MCP.Keys[0].KeySHA256, std::string(64, 'a'));
  EXPECT_TRUE(c->MCP.Keys[0].ReadOnly);
  EXPECT_EQ(c->MCP.Keys[0].Tools, (std::vector<std::string>{"host_metrics", "host_logs"}));
  EXPECT_EQ(c->MCP.Keys[1].Key, "s3cret: x");
  EXPECT_FALSE(c->MCP.Keys[1].ReadOnly);
  // What the wizard's writer makes of them reads back the same.
  Result<std::string> yaml = renderConfigYAML(*c, YAMLKeys::WizardFile);
  ASSERT_TRUE(yaml.ok());
  auto back = parseConfig(*yaml);
  ASSERT_TRUE(back.ok()) << back.error().message() << "\n" << *yaml;
  EXPECT_EQ(back->MCP.Keys, c->MCP.Keys) << *yaml;
}

TEST(ConfigTest, MCPKeyErrorsNameTheEntryAndLine) {
  struct Case {
    std::string keys;
    std::string error;
  } cases[] = {
      // A misspelt limit must not pass silently as a key with full access.
      {"    - name: a\n      key: k\n      read_onyl: true\n",
       "failed to parse config file: yaml: line 8: unknown field \"read_onyl\" in mcp.keys[0]"},
      {"    - name: a\n      key: k\n    - name: b\n      read_only: maybe\n",
       "failed to parse config file: yaml: line 9: cannot unmarshal !!str `maybe` into bool (mcp.keys[1].read_only)"},
      {"    - just-a-key\n",
       "failed to parse config file: yaml: line 6: cannot unmarshal !!str `just-a-key` into luma.MCPKey (mcp.keys[0])"},
      {"    - name: a\n      tools: host_metrics\n",
       "failed to parse config file: yaml: line 7: cannot unmarshal !!str `host_metrics` into []string "
       "(mcp.keys[0].tools)"},
  };
  for (const Case& tc : cases) {
    auto c = load(std::string(kMinimal) + "mcp:\n  keys:\n" + tc.keys);
    ASSERT_FALSE(c.ok()) << tc.keys;
    EXPECT_EQ(c.error().message(), tc.error);
  }
}

TEST(ConfigTest, PermissionWarningForAKeyOfTheKeysList) {
  test::TempDir dir;
  std::string path = dir.write("config.yaml", kMinimal);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  Config hashed, plain;
  hashed.MCP.Keys.resize(1);
  hashed.MCP.Keys[0].KeySHA256 = std::string(64, 'a');
  plain.MCP.Keys.resize(1);
  plain.MCP.Keys[0].Key = "k";
  EXPECT_EQ(configPermissionWarning(path, hashed), std::nullopt);  // a hash is no secret
  EXPECT_NE(configPermissionWarning(path, plain), std::nullopt);
}

}  // namespace
}  // namespace luma
