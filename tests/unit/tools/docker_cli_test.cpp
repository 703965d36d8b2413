// The docker contract: output parsers and the engine check.
#include "tools/docker_cli.h"

#include <gtest/gtest.h>

#include "support/fake_docker.h"

namespace luma {
namespace {

using test::FakeDocker;

// A row needs six parts split at the bar. "short|line|only" has three and is dropped; the def456
// row has eight, of which the last two are ignored; five bars alone give six empty parts and so
// still a row.
TEST(DockerParse, ContainerListKeepsFieldsAsPrinted) {
  std::string out =
      "\n  abc123|web|nginx:1.25|Up 2 hours (healthy)|running|2025-03-01 14:05:09 +0000 UTC\n"
      "short|line|only\n"
      "\n"
      "def456|db| postgres |Exited (0) 3 days ago|exited|2025-02-01 10:00:00 +0000 UTC|extra|parts\n"
      "||||| \n";
  std::vector<ContainerInfo> rows = parseContainerList(out);
  ASSERT_EQ(rows.size(), 3u);
  // The output is trimmed as a whole, so the first row loses its leading blanks; fields are not.
  EXPECT_EQ(rows[0].ID, "abc123");
  EXPECT_EQ(rows[0].Status, "Up 2 hours (healthy)");
  EXPECT_EQ(rows[0].Created, "2025-03-01 14:05:09 +0000 UTC");
  EXPECT_EQ(rows[1].Name, "db");
  EXPECT_EQ(rows[1].Image, " postgres ");
  EXPECT_EQ(rows[1].Created, "2025-02-01 10:00:00 +0000 UTC");
  EXPECT_EQ(rows[2].ID, "");  // the last line is trimmed at its end, but still has six parts
  EXPECT_EQ(rows[2].Created, "");
  EXPECT_EQ(json::writeTrusted(toJSON(rows[1])),
            R"({"id":"def456","name":"db","image":" postgres ","status":"Exited (0) 3 days ago",)"
            R"("state":"exited","created":"2025-02-01 10:00:00 +0000 UTC"})");
  EXPECT_TRUE(parseContainerList("").empty());
  EXPECT_TRUE(parseContainerList(" \n\n ").empty());
}

TEST(DockerParse, Stats) {
  std::optional<ContainerStats> s = parseContainerStats("0.05%|12.5MiB / 1.944GiB|0.63%|1.2kB / 0B|8.19kB / 4.1kB\n");
  ASSERT_TRUE(s);
  // The members come in another order than the input, where memory is the second field and mem_pct
  // the third.
  EXPECT_EQ(json::writeTrusted(toJSON(*s)), R"({"block_io":"8.19kB / 4.1kB","cpu":"0.05%","mem_pct":"0.63%",)"
                                            R"("memory":"12.5MiB / 1.944GiB","net_io":"1.2kB / 0B"})");
  // Five fields are needed and a sixth is ignored, so "e", the fifth, is the block I/O. Blanks
  // inside a field are kept.
  std::optional<ContainerStats> extra = parseContainerStats("a| b |c|d|e|f");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->Memory, " b ");
  EXPECT_EQ(extra->BlockIO, "e");
  EXPECT_FALSE(parseContainerStats("0.05%|12.5MiB|0.63%|1.2kB\n"));  // four fields
  EXPECT_FALSE(parseContainerStats(""));
}

// A row needs a bar and something after it: "worker|" has no ports and "nobar" has no bar, so two
// of the four lines are left.
TEST(DockerParse, PortsListing) {
  std::vector<ContainerPorts> rows = parsePortsListing(
      "web|0.0.0.0:8080->80/tcp, [::]:8080->80/tcp\n"
      "worker|\n"
      "nobar\n"
      "odd|a|b\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Name, "web");
  EXPECT_EQ(rows[0].Ports, "0.0.0.0:8080->80/tcp, [::]:8080->80/tcp");
  EXPECT_EQ(rows[1].Name, "odd");
  EXPECT_EQ(rows[1].Ports, "a|b");  // split at the first "|" only
}

TEST(DockerParse, AnyAddressBindings) {
  struct Case {
    std::string column;
    std::vector<std::string> want;  // host->container/proto
  };
  const Case cases[] = {
      {"0.0.0.0:8080->80/tcp, [::]:8080->80/tcp", {"8080->80/tcp", "8080->80/tcp"}},
      {"0.0.0.0:8081->80/tcp, :::8081->80/tcp", {"8081->80/tcp", "8081->80/tcp"}},  // older clients
      {"127.0.0.1:9000->9000/tcp", {}},
      {"[::1]:9000->9000/tcp, ::1:9001->9001/tcp", {}},
      {"80/tcp, 443/tcp", {}},  // exposed, not published
      {"0.0.0.0:53->53/udp", {"53->53/udp"}},
      {"0.0.0.0:5000->5000/sctp", {}},
      {"127.0.0.1:1->1/tcp, 0.0.0.0:443->8443/tcp, 0.0.0.0:8000-8001->8000-8001/tcp, [::]:22->2222/tcp",
       {"443->8443/tcp", "22->2222/tcp"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const PortBinding& b : parseAnyAddressBindings(c.column))
      got.push_back(b.HostPort + "->" + b.ContainerPort + "/" + b.Protocol);
    EXPECT_EQ(got, c.want) << c.column;
  }
}

TEST(DockerCommands, ArgumentListsAndTimeOuts) {
  using V = std::vector<std::string>;
  // Each port pair is host, then container, and gets its own -p. The image comes last because
  // docker run hands whatever follows it to the container as its command.
  DockerCommand run = dockerRunCommand("web", "always", {{8080, 80}, {53, 5353}}, "/etc/app.env", "nginx:1");
  EXPECT_EQ(run.argv, (V{"docker", "run", "-d", "--name", "web", "--restart", "always", "-p", "8080:80", "-p",
                         "53:5353", "--env-file", "/etc/app.env", "nginx:1"}));
  EXPECT_EQ(run.timeout, std::chrono::seconds(60));
  // With no ports and an empty env file path the options are left out altogether, not passed with
  // an empty value.
  EXPECT_EQ(dockerRunCommand("web", "no", {}, "", "nginx").argv,
            (V{"docker", "run", "-d", "--name", "web", "--restart", "no", "nginx"}));
  EXPECT_EQ(dockerPullCommand("nginx").timeout, std::chrono::seconds(300));
  EXPECT_EQ(dockerRemoveCommand("web").argv, (V{"docker", "rm", "-f", "web"}));
  EXPECT_EQ(dockerRemoveCommand("web").timeout, std::chrono::seconds(30));
  EXPECT_EQ(dockerInfoCommand().timeout, std::chrono::seconds(5));
  EXPECT_EQ(dockerSystemDfCommand().argv, (V{"docker", "system", "df", "-v"}));
  EXPECT_EQ(dockerSystemDfCommand().timeout, std::chrono::seconds(30));
  EXPECT_EQ(dockerLogsCommand("10", false, "web").timeout, std::chrono::seconds(15));
}

TEST(DockerEngine, CheckRunsInfo) {
  // Two checks give two info runs: the answer is not cached, so an engine stopped in between is
  // noticed.
  FakeDocker docker;
  EXPECT_TRUE(isDockerRunning());
  docker.stopEngine();
  EXPECT_FALSE(isDockerRunning());
  EXPECT_EQ(docker.argLists(), (std::vector<std::vector<std::string>>{{"info"}, {"info"}}));
}

TEST(DockerEngine, NoDockerProgram) {
  test::TempDir empty;
  // With nothing to start, the check answers false; callers need no separate case for a missing
  // program.
  test::ScopedEnv path("PATH", empty.path());
  EXPECT_FALSE(isDockerRunning());
}

}  // namespace
}  // namespace luma
