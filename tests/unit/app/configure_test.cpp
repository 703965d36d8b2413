#include "app/configure.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "config/config_load.h"
#include "support/test_support.h"

namespace luma {
namespace {

struct WizardRun {
  int status;
  std::string out;
  std::string err;
};

WizardRun runWizard(const std::vector<std::string>& args, const std::string& input) {
  test::TempDir dir;
  std::string inPath = dir.write("stdin", input);
  int fd = open(inPath.c_str(), O_RDONLY);
  char *outBuf = nullptr, *errBuf = nullptr;
  size_t outLen = 0, errLen = 0;
  FILE* out = open_memstream(&outBuf, &outLen);
  FILE* err = open_memstream(&errBuf, &errLen);
  int status = configureWith(args, fd, out, err);
  fclose(out);
  fclose(err);
  close(fd);
  WizardRun r{status, std::string(outBuf, outLen), std::string(errBuf, errLen)};
  free(outBuf);
  free(errBuf);
  return r;
}

// The wizard's file keeps the keys of its first release only: later settings take their defaults
// from the loader and are documented in packaging/config.example.yaml.
std::string golden(const std::string& name) { return test::readFile(test::fixture("golden/wizard/" + name)); }

TEST(ConfigureTest, DefaultsEverywhereGiveTheReferenceFile) {
  test::TempDir dir;
  std::string path = dir.path() + "/new/sub/config.yaml";
  // Enter at every question with a default; the server name stays empty.
  std::string input = "\nsrv-1\nhttps://hooks.example.com/beat?x=1\n" + std::string(12, '\n');
  WizardRun r = runWizard({"-config", path}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::string(kConfigFileHeader).size(), 108u);
  EXPECT_EQ(test::readFile(path), golden("defaults.yaml"));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir.path() + "/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(r.out,
            "=== LUMA configuration ===\nServer name: Server ID: Heartbeat webhook URL: "
            "Heartbeat interval (seconds) [60]: Timezone (IANA, e.g. Europe/Berlin) [Europe/Berlin]: "
            "Enable monitoring? [Y/n]: Monitoring interval (seconds) [300]: "
            "Monitoring webhook URL (empty to disable alerts): CPU alert threshold (%) [80]: "
            "Memory alert threshold (%) [85]: Disk alert threshold (%) [90]: Swap alert threshold (%) [20]: "
            "Enable network traffic monitoring? [y/N]: Enable MCP server? [y/N]: \nWrote " +
                path + " (mode 0600).\nNext: sudo systemctl enable --now luma\n");
  auto loaded = loadConfig(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->Server.Name, "");
  EXPECT_EQ(loaded->HeartbeatWebhookURL, "https://hooks.example.com/beat?x=1");
}

TEST(ConfigureTest, EverySectionOnGivesTheReferenceFile) {
  test::TempDir dir;
  std::string path = dir.path() + "/config.yaml";
  std::string input =
      "web 1\nsrv-2\nhttps://hooks.example.com/beat\n30\nUTC\ny\n120\nhttps://hooks.example.com/alert\n"
      "75.5\n\n95\n10\ny\n\n2.5\n600\ny\n\ns3cret: key\n";
  WizardRun r = runWizard({"-config", path}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::readFile(path), golden("everything_on.yaml"));
  // The loader gives every later setting its default.
  auto loaded = loadConfig(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->MCP.MaxConnections, 4096);
  EXPECT_EQ(loaded->MCP.IdleTimeoutSeconds, 60);
  EXPECT_EQ(loaded->Monitoring.WebhookRetries, 3);
  EXPECT_EQ(loaded->MCP.TLS.MinVersion, "1.2");
}

TEST(ConfigureTest, YesNoAnswers) {
  struct Case {
    std::string answer;
    bool yes;
  } cases[] = {{"y", true},  {"yes", true}, {"YES", true},  {" y ", true}, {"Yes", true},
               {"n", false}, {"no", false}, {"yep", false}, {"1", false}};
  for (const auto& tc : cases) {
    test::TempDir dir;
    std::string path = dir.path() + "/c.yaml";
    // Monitoring off (so MCP is the next yes/no question), then the answer under test.
    WizardRun r = runWizard({"-config", path}, "n\nid\nurl\n\n\nno\n" + tc.answer + "\n4000\nkey: with colon\n");
    ASSERT_EQ(r.status, 0) << tc.answer << r.err;
    auto c = loadConfig(path);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->MCP.Enabled, tc.yes) << tc.answer;
    EXPECT_FALSE(c->Monitoring.Enabled);
    if (tc.yes) {
      EXPECT_EQ(c->MCP.Port, 4000);
      EXPECT_EQ(c->MCP.APIKey, "key: with colon");
    }
  }
}

TEST(ConfigureTest, NumbersAreAskedAgainAndEverythingRoundTrips) {
  test::TempDir dir;
  std::string path = dir.path() + "/c.yaml";
  std::string input =
      "  web 1  \n\n\nid-7\n\nhttp://h/\n12.5\n+30\nUTC\ny\n-10\n\nabc\n85.5\n8.5e1\n-1\n0\n"
      "yes\n24\n2.5\n-60\nyes\n\n\"quoted\" #key\n";
  WizardRun r = runWizard({"--config=" + path}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  // Answers are written as given; the service's own checks apply when it loads the file.
  EXPECT_EQ(loadConfig(path).error().message(), "monitoring.interval_seconds must not be negative");
  EXPECT_NE(r.out.find("Server ID:   This field is required.\nServer ID:   This field is required.\nServer ID: "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Heartbeat interval (seconds) [60]:   Please enter a whole number.\n"), std::string::npos);
  EXPECT_NE(r.out.find("CPU alert threshold (%) [80]:   Please enter a number.\n"), std::string::npos);
  auto c = parseConfig(test::readFile(path));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Server.Name, "web 1");
  EXPECT_EQ(c->Server.ID, "id-7");
  EXPECT_EQ(c->IntervalSeconds, 30);
  EXPECT_EQ(c->Timezone, "UTC");
  EXPECT_EQ(c->Monitoring.IntervalSeconds, -10);
  EXPECT_EQ(c->Monitoring.Thresholds.CPUPercent, 85.5);
  EXPECT_EQ(c->Monitoring.Thresholds.MemoryPercent, 85);
  EXPECT_EQ(c->Monitoring.Thresholds.DiskPercent, -1);
  EXPECT_EQ(c->Monitoring.Thresholds.SwapPercent, 0);
  EXPECT_EQ(c->Monitoring.Network.BaselineWindow, 24);
  EXPECT_EQ(c->Monitoring.Network.DeviationMultiplier, 2.5);
  EXPECT_EQ(c->Monitoring.Network.DurationSeconds, -60);
  EXPECT_EQ(c->MCP.Port, 3333);
  EXPECT_EQ(c->MCP.APIKey, "\"quoted\" #key");
}

TEST(ConfigureTest, ExistingFileAndForce) {
  test::TempDir dir;
  std::string path = dir.write("config.yaml", "old");
  chmod(path.c_str(), 0644);
  WizardRun r = runWizard({"-config", path}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Config already exists at " + path + " (use --force to overwrite).\n");
  EXPECT_EQ(test::readFile(path), "old");

  for (const char* force : {"-force", "--force"}) {
    r = runWizard({force, "-config", path}, "\nid\nurl\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(test::readFile(path).starts_with(kConfigFileHeader));
    struct stat st;
    stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(ConfigureTest, EndOfInputAtRequiredQuestionWritesNothing) {
  test::TempDir dir;
  std::string path = dir.path() + "/d/config.yaml";
  WizardRun r = runWizard({"-config", path}, "name\nid\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "input ended before \"Heartbeat webhook URL\" was answered; nothing was written\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/d"));
}

TEST(ConfigureTest, FlagErrors) {
  WizardRun r = runWizard({"-bogus"}, "");
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -bogus\nUsage of configure:\n")) << r.err;
  r = runWizard({"-h"}, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("  -force\n    \toverwrite an existing config file\n"), std::string::npos) << r.err;
}

// Everything the terminal (the pseudo-terminal's master side) has received so far.
std::string drain(int master) {
  std::string seen;
  char buf[4096];
  while (true) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) break;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  return seen;
}

bool echoing(int fd) {
  termios t;
  return tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

TEST(ConfigureTest, APIKeyIsNotEchoedOnATerminal) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal: " << errno;
  ASSERT_TRUE(echoing(slave));
  test::TempDir dir;
  std::string path = dir.path() + "/c.yaml";
  char* outBuf = nullptr;
  size_t outLen = 0;
  FILE* out = open_memstream(&outBuf, &outLen);
  int status = -1;
  std::thread wizard([&] { status = configureWith({"-config", path}, slave, out, stderr); });

  // Everything up to the key is typed while echo is on: name, ID, URL, interval, time zone,
  // monitoring no, MCP yes, port.
  std::string before = "web\nsrv-9\nhttp://h/\n\n\nn\ny\n4000\n";
  ASSERT_EQ(write(master, before.data(), before.size()), static_cast<ssize_t>(before.size()));
  // The key is typed once the wizard has turned echo off.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (echoing(slave) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  bool turnedOff = !echoing(slave);
  std::string key = "s3cret-key\n";
  ASSERT_EQ(write(master, key.data(), key.size()), static_cast<ssize_t>(key.size()));
  wizard.join();
  fclose(out);
  std::string printed(outBuf, outLen);
  free(outBuf);
  std::string echoed = drain(master);
  EXPECT_TRUE(echoing(slave)) << "echo is restored";
  close(master);
  close(slave);

  ASSERT_EQ(status, 0);
  EXPECT_TRUE(turnedOff);
  EXPECT_NE(echoed.find("srv-9"), std::string::npos) << echoed;
  EXPECT_EQ(echoed.find("s3cret"), std::string::npos) << echoed;
  // The line feed the terminal did not echo is written after the question.
  EXPECT_NE(printed.find("MCP server port [3333]: MCP API key (empty to disable auth): \n\nWrote "), std::string::npos)
      << printed;
  auto c = loadConfig(path);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->MCP.APIKey, "s3cret-key");
  EXPECT_EQ(c->MCP.Port, 4000);
}

TEST(ConfigureTest, APIKeyFromAPipeIsReadAsBefore) {
  // Not a terminal: no line feed of the wizard's own after the key question.
  test::TempDir dir;
  WizardRun r = runWizard({"-config", dir.path() + "/c.yaml"}, "\nid\nurl\n\n\nn\ny\n\nk\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("MCP API key (empty to disable auth): \nWrote "), std::string::npos) << r.out;
}

TEST(ConfigureTest, UnwritableDirectory) {
  // Not even root may create folders in /proc.
  WizardRun r = runWizard({"-config", "/proc/luma/config.yaml"}, "\nid\nurl\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("failed to create /proc/luma: mkdir /proc/luma: ")) << r.err;
}

}  // namespace
}  // namespace luma
