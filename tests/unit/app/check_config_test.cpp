// `luma check-config`: the effective settings with secrets redacted, and the service's own lines
// for every file it would refuse or start without a part of.
#include "app/check_config.h"

#include <sys/stat.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "config/options.h"
#include "support/test_support.h"

namespace luma {
namespace {

struct CheckRun {
  int status;
  std::string out, err;
};

CheckRun checkConfig(const std::vector<std::string>& args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  int status = checkConfigWith(args, out, err);
  auto slurp = [](std::FILE* f) {
    std::string text;
    std::rewind(f);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    return text;
  };
  return {status, slurp(out), slurp(err)};
}

const std::string kBase = "server:\n  id: srv-1\nheartbeat_webhook_url: https://hooks.example.com/beat\n";

TEST(CheckConfig, PrintsTheEffectiveSettingsWithSecretsRedacted) {
  test::TempDir dir;
  std::string path = dir.write(
      "config.yaml", kBase +
                         "monitoring:\n  enabled: true\n"
                         "  webhook_url: https://alert:pa55word@hooks.example.com/a?x=1&api_token=t0ken\n"
                         "  alertmanager:\n    urls: [\"http://u:pw0rd@127.0.0.1:1/path/SECRET?token=T0KEN\",\n"
                         "           \"http://am.example.com:9093\"]\n"
                         "mcp:\n  enabled: true\n  api_key: s3cr3t-key\n"
                         "  keys:\n    - name: mon\n      key: m0n-s3cr3t-key\n      read_only: true\n"
                         "metrics:\n  enabled: true\n");
  chmod(path.c_str(), 0600);
  CheckRun r = checkConfig({"-config", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("configuration OK: " + path + "\nserver:\n    name: \"\"\n    id: srv-1\n")) << r.out;
  // Defaults applied, as the service sees them.
  for (const char* line : {"\n    interval_seconds: 300\n", "\n    webhook_retries: 3\n", "\n    port: 3000\n",
                           "\n    api_key: \"[REDACTED]\"\n", "\n    listen: \"127.0.0.1:9877\"\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos);
  // Keys of key entries too; of a URL only the scheme and host show (webhook URLs carry tokens in
  // their user part, path and query).
  EXPECT_NE(r.out.find("name: mon\n            key: \"[REDACTED]\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("webhook_url: https://[REDACTED]@hooks.example.com/[REDACTED]\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("heartbeat_webhook_url: https://hooks.example.com/[REDACTED]\n"), std::string::npos) << r.out;
  // Each Alertmanager URL as well.
  for (const char* url : {"http://[REDACTED]@127.0.0.1:1/[REDACTED]", "http://am.example.com:9093"})
    EXPECT_NE(r.out.find(url), std::string::npos) << url << "\n" << r.out;
  for (const char* secret : {"pa55word", "pw0rd", "SECRET", "T0KEN"})
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
  EXPECT_EQ(r.out.find("t0ken"), std::string::npos);

  // A key that is empty is shown as empty: there is nothing to hide, and it says auth is off.
  CheckRun open = checkConfig({"-config", dir.write("open.yaml", kBase + "mcp:\n  enabled: true\n")});
  EXPECT_EQ(open.status, 0);
  EXPECT_NE(open.out.find("\n    api_key: \"\"\n"), std::string::npos) << open.out;
}

// Whatever the table marks is hidden, row by row, and nothing else is touched.
TEST(CheckConfig, RedactsEveryRowTheTableMarks) {
  Config c;
  for (const Option& option : configOptions()) {
    if (auto* text = std::get_if<ConfigField<std::string>>(&option.member)) {
      (*text)(c) = option.redact == Redact::URL ? "https://u:pa55word@h.example/x" : "s3cr3t";
    }
  }
  c.MCP.Keys = {MCPKeyConfig{"ci", "s3cr3t", std::string(64, 'a'), false, {}}};
  Config out = redactedConfig(c);
  int hidden = 0;
  for (const Option& option : configOptions()) {
    auto* text = std::get_if<ConfigField<std::string>>(&option.member);
    if (!text) continue;
    const std::string& shown = readField(out, *text);
    if (option.redact == Redact::Secret) {
      EXPECT_EQ(shown, "[REDACTED]") << option.path;
      ++hidden;
    } else if (option.redact == Redact::URL) {
      EXPECT_EQ(shown, "https://[REDACTED]@h.example/[REDACTED]") << option.path;
      ++hidden;
    } else {
      EXPECT_EQ(shown, "s3cr3t") << option.path;
    }
  }
  EXPECT_EQ(hidden, 4);  // mcp.api_key, the Alertmanager bearer token and the two webhook URLs
  EXPECT_EQ(out.MCP.Keys[0].Name, "ci");
  EXPECT_EQ(out.MCP.Keys[0].Key, "[REDACTED]");
  EXPECT_EQ(out.MCP.Keys[0].KeySHA256, "[REDACTED]");
}

TEST(CheckConfig, FailsWithTheServicesLines) {
  test::TempDir dir;
  struct Case {
    std::string yaml;  // "" : no file
    int status;
    std::string err;
  } cases[] = {
      {"", 1, "Failed to load configuration: failed to read config file: open "},
      {"server: [", 1, "Failed to load configuration: failed to parse config file: "},
      {"server:\n  id: x\n", 1, "Failed to load configuration: heartbeat_webhook_url is required in config\n"},
      {kBase + "metrics:\n  enabled: true\n  listen: \"9877\"\n", 1,
       "Failed to load configuration: metrics.listen: address 9877: missing port in address\n"},
      {kBase + "timezone: Mars/Olympus\n", 1,
       "Warning: Could not load timezone 'Mars/Olympus', using UTC: unknown time zone Mars/Olympus\n"},
      {kBase + "mcp:\n  enabled: true\n  port: 70000\n", 1,
       "MCP server error: listen tcp: address 70000: invalid port\n"},
      {kBase + "monitoring:\n  enabled: true\n  alertmanager:\n    urls: [\"http://am:9093\", \"am:9093\"]\n", 1,
       "Failed to load configuration: monitoring.alertmanager.urls[1]: \"am:9093\" is not an http or https URL\n"},
      {kBase + "monitoring:\n  enabled: false\n  alertmanager:\n    urls: [\"am:9093\"]\n", 0, ""},
      // A listen address that does not parse matters only when metrics are on.
      {kBase + "metrics:\n  listen: nonsense\n", 0, ""},
  };
  int n = 0;
  for (const auto& tc : cases) {
    std::string path = dir.path() + "/c" + std::to_string(n++) + ".yaml";
    if (!tc.yaml.empty()) dir.write("c" + std::to_string(n - 1) + ".yaml", tc.yaml);
    CheckRun r = checkConfig({"-config", path});
    EXPECT_EQ(r.status, tc.status) << tc.yaml;
    EXPECT_TRUE(r.err.starts_with(tc.err)) << tc.yaml << "\n" << r.err;
    if (tc.status != 0) {
      EXPECT_EQ(r.out, "") << tc.yaml;
    }
  }
}

TEST(CheckConfig, Flags) {
  CheckRun help = checkConfig({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.err.starts_with("Usage of luma check-config:\n  -config string\n")) << help.err;
  CheckRun bad = checkConfig({"-bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -bogus\nUsage of luma check-config:")) << bad.err;
  CheckRun stray = checkConfig({"-config", "/x", "extra"});
  EXPECT_EQ(stray.status, 2);
  EXPECT_TRUE(stray.err.starts_with("unexpected argument: extra\n")) << stray.err;
  // Without -config: $LUMA_CONFIG, as for the service.
  test::ScopedEnv env("LUMA_CONFIG", "/nope/env.yaml");
  CheckRun fromEnv = checkConfig({});
  EXPECT_EQ(
      fromEnv.err,
      "Failed to load configuration: failed to read config file: open /nope/env.yaml: no such file or directory\n");
}

}  // namespace
}  // namespace luma
