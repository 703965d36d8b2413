#include "config/config_yaml.h"

#include <string>

#include <gtest/gtest.h>

#include "config/config_load.h"

namespace luma {
namespace {

// A setting outside the wizard's questions is written when it holds something, and reads back.
TEST(ConfigYAMLTest, LaterSettingsAreWrittenOnlyWhenSet) {
  Config c;
  c.Server.ID = "id";
  c.HeartbeatWebhookURL = "u";
  c.MCP.MaxConnections = 100;
  c.MCP.AllowedOrigins = {"https://a.example"};
  c.MCP.TLS.CertFile = "/etc/luma/cert.pem";
  c.ContainerDeploy.AllowedEnvFileDirs = {"/srv/env"};
  Result<std::string> yaml = renderConfigYAML(c, YAMLKeys::WizardFile);
  ASSERT_TRUE(yaml.ok());
  EXPECT_NE(yaml->find("    debug: false\n    max_connections: 100\n    allowed_origins:\n"), std::string::npos)
      << *yaml;
  EXPECT_NE(yaml->find("    tls:\n        cert_file: /etc/luma/cert.pem\ncontainer_deploy:\n"), std::string::npos)
      << *yaml;
  EXPECT_EQ(yaml->find("webhook_retries"), std::string::npos) << *yaml;
  auto back = parseConfig(*yaml);
  ASSERT_TRUE(back.ok()) << back.error().message() << "\n" << *yaml;
  EXPECT_EQ(back->MCP.MaxConnections, 100);
  EXPECT_EQ(back->MCP.AllowedOrigins, c.MCP.AllowedOrigins);
  EXPECT_EQ(back->MCP.TLS.CertFile, c.MCP.TLS.CertFile);
  EXPECT_EQ(back->ContainerDeploy.AllowedEnvFileDirs, c.ContainerDeploy.AllowedEnvFileDirs);
}

TEST(ConfigYAMLTest, TextsThatNeedQuotesRoundTrip) {
  for (std::string s : {"true",
                        "no",
                        "123",
                        "1.5",
                        "0x1F",
                        "~",
                        "null",
                        "- x",
                        "a: b",
                        "#c",
                        "x #y",
                        "[a]",
                        "{b}",
                        "*a",
                        "&a",
                        "!t",
                        "%p",
                        "@x",
                        "`x`",
                        "'s'",
                        "a\\b",
                        "tab\there",
                        " lead",
                        "trail ",
                        "",
                        "Europe/Berlin",
                        "https://x.y/z?a=b&c=d",
                        "ünï",
                        ":",
                        "-"}) {
    Config c;
    c.Server.ID = s;
    c.HeartbeatWebhookURL = "u";
    auto yaml = renderConfigYAML(c, YAMLKeys::WizardFile);
    ASSERT_TRUE(yaml.ok());
    auto back = parseConfig(*yaml);
    ASSERT_TRUE(back.ok()) << s << ": " << back.error().message();
    EXPECT_EQ(back->Server.ID, s) << *yaml;
  }
}

}  // namespace
}  // namespace luma
