// list_containers, container_status, container_logs and list_endpoints against the fake docker.
#include "tools/containers.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "tools/endpoints.h"
#include "support/fake_docker.h"

namespace luma {
namespace {

using namespace std::chrono_literals;
using test::FakeDocker;
using Args = std::vector<std::vector<std::string>>;

// The tests compare whole argument lists, so this must equal the --format text of the docker ps
// run to the character. It yields six fields parted by "|"; a row with fewer, such as "bad|row"
// below, is left out of the listing.
const std::string kPsFormat = "{{.ID}}|{{.Names}}|{{.Image}}|{{.Status}}|{{.State}}|{{.CreatedAt}}";
// Five fields, in the order CPU, memory, memory share, network, block I/O. The count matters: an
// answer with only four leaves the stats out of the status.
const std::string kStatsFormat = "{{.CPUPerc}}|{{.MemUsage}}|{{.MemPerc}}|{{.NetIO}}|{{.BlockIO}}";
const std::string kPortsFormat = "{{.Names}}|{{.Ports}}";

// The text must hold a JSON object. Nothing here handles other input, so pass only literals that
// are known to parse.
json::object args(std::string_view text) { return json::parse(text).value().as_object(); }

// ASSERT needs a void function, so this uses EXPECT: after a failed outcome it prints the tool's
// message and still returns the written data for the caller to compare.
std::string dataText(const ToolOutcome& outcome) {
  EXPECT_TRUE(outcome.ok) << outcome.message;
  return json::writeTrusted(outcome.data);
}

// handleListEndpoints takes the IP lookup as a function, so these two fix its answer and the tests
// need no network.
Result<std::string> noPublicIP() { return Error("failed to get public IP: timeout"); }
Result<std::string> publicIP() { return std::string("203.0.113.7"); }

// Binds the lookup so that the endpoint tool fits the one-argument signature of the handler table
// below.
ToolOutcome listEndpointsWithIP(const json::object& arguments) { return handleListEndpoints(arguments, publicIP); }

TEST(ContainerTools, EngineDownRunsNothingElse) {
  FakeDocker docker;
  docker.stopEngine();
  using Handler = ToolOutcome (*)(const json::object&);
  // The pointer type picks the one-argument form of handleContainerStatus, not the form that takes
  // a time-out.
  const Handler handlers[] = {handleListContainers, handleContainerStatus, handleContainerLogs, listEndpointsWithIP};
  for (Handler h : handlers) {
    // One object serves all four tools: it names a container for the two that require one, so the
    // stopped engine is the only reason left to refuse.
    ToolOutcome out = h(args(R"({"container":"web","all":"true"})"));
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.data.is_null());
    EXPECT_EQ(out.message, "Docker engine is not running. Please start the Docker daemon (dockerd) and try again.");
  }
  // One engine check per call, and no further command after it has failed.
  EXPECT_EQ(docker.argLists(), (Args{{"info"}, {"info"}, {"info"}, {"info"}}));
}

TEST(ContainerTools, ListContainers) {
  FakeDocker docker;
  // With no listing set up docker prints nothing, which must give an empty array and count 0
  // rather than null or an error.
  EXPECT_EQ(dataText(handleListContainers({})), R"({"containers":[],"count":0})");
  // The second row has two fields instead of six: it is skipped without failing the call, and
  // count is 1, the rows kept.
  docker.reply("ps.out", "abc|web|nginx|Up 1 hour|running|2025-03-01 14:05:09 +0000 UTC\nbad|row\n");
  EXPECT_EQ(dataText(handleListContainers(args(R"({"all":"true"})"))),
            R"({"containers":[{"id":"abc","name":"web","image":"nginx","status":"Up 1 hour","state":"running",)"
            R"("created":"2025-03-01 14:05:09 +0000 UTC"}],"count":1})");
  // Only the text "true" is the switch.
  handleListContainers(args(R"({"all":true})"));
  handleListContainers(args(R"({"all":"TRUE"})"));
  // Four calls, each an engine check and then a listing. Only the second carries -a; the boolean
  // true and the text "TRUE" both leave it off.
  EXPECT_EQ(docker.argLists(), (Args{{"info"},
                                     {"ps", "--format", kPsFormat},
                                     {"info"},
                                     {"ps", "--format", kPsFormat, "-a"},
                                     {"info"},
                                     {"ps", "--format", kPsFormat},
                                     {"info"},
                                     {"ps", "--format", kPsFormat}}));

  // ps.out still holds a good row, so this shows that the exit status decides and the output of a
  // failed run is not used.
  docker.reply("ps.status", "1");
  ToolOutcome failed = handleListContainers({});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.message, "Failed to list containers: exit status 1");
}

TEST(ContainerTools, ContainerArgumentChecks) {
  FakeDocker docker;
  // Missing, empty and not a string: all three count as no container given.
  for (const char* bad : {R"({})", R"({"container":""})", R"({"container":42})"}) {
    EXPECT_EQ(handleContainerStatus(args(bad)).message, "Container name or ID required") << bad;
    EXPECT_EQ(handleContainerLogs(args(bad)).message, "Container name or ID required") << bad;
  }
  docker.stopEngine();  // an option-like container is refused before anything runs
  // The engine is down, yet the message is about the name. That proves the order of the checks; a
  // name starting with "-" would otherwise reach docker as an option.
  EXPECT_EQ(handleContainerStatus(args(R"({"container":"--help"})")).message,
            R"(Invalid container name or ID: "--help")");
  EXPECT_EQ(handleContainerLogs(args(R"({"container":"-f"})")).message, R"(Invalid container name or ID: "-f")");
  EXPECT_EQ(docker.argLists().size(), 6u);  // the six engine checks of the missing-argument cases
}

TEST(ContainerTools, ContainerStatus) {
  FakeDocker docker;
  // The reply key joins the subcommand and the container name, which lets web, old, odd and
  // missing answer differently within one test.
  docker.reply("inspect_web.out",
               "[\n    {\n        \"Id\": \"c1\",\n        \"State\": {},\n        \"Config\": {\n"
               "            \"Env\": [\n                \"TOKEN=abc\"\n            ]\n        }\n    }\n]\n");
  docker.reply("stats_web.out", "0.05%|12.5MiB / 1.944GiB|0.63%|1.2kB / 0B|8.19kB / 4.1kB\n");
  // The inspect document is passed on as one string with its layout intact. In Env the variable's
  // name stays and its value is replaced, so "TOKEN=abc" must not show up in the reply.
  EXPECT_EQ(
      dataText(handleContainerStatus(args(R"({"container":"web"})"))),
      R"({"inspect":"[\n    {\n        \"Id\": \"c1\",\n        \"State\": {},\n        \"Config\": {\n            \"Env\": [\n                )"
      R"(\"TOKEN=[REDACTED]\"\n            ]\n        }\n    }\n]\n",)"
      R"("stats":{"block_io":"8.19kB / 4.1kB","cpu":"0.05%","mem_pct":"0.63%",)"
      R"("memory":"12.5MiB / 1.944GiB","net_io":"1.2kB / 0B"}})");
  // --type container keeps inspect from answering for an image or network of the same name.
  EXPECT_EQ(docker.argLists(), (Args{{"info"},
                                     {"inspect", "--type", "container", "web"},
                                     {"stats", "--no-stream", "--format", kStatsFormat, "web"}}));

  // A stopped container: stats fails or answers four fields; the tool still succeeds.
  docker.reply("inspect_old.out", "[]\n");
  // A failing stats run drops the "stats" key altogether instead of failing the tool.
  docker.reply("stats_old.status", "1");
  EXPECT_EQ(dataText(handleContainerStatus(args(R"({"container":"old"})"))), R"({"inspect":"[]\n"})");
  // Back to exit status 0, so that the field count alone is what rules out the next answer.
  docker.reply("stats_old.status", "0");
  docker.reply("stats_old.out", "0%|0B / 0B|0%|0B / 0B\n");
  EXPECT_EQ(dataText(handleContainerStatus(args(R"({"container":"old"})"))), R"({"inspect":"[]\n"})");

  // Output that is no container document is withheld; the stats still come.
  docker.reply("inspect_odd.out", "Env=SECRET=hunter2\n");
  // Distinct values show which field lands under which key: the second is memory, the fourth
  // net_io and the fifth block_io.
  docker.reply("stats_odd.out", "1%|2|3%|4|5\n");
  EXPECT_EQ(dataText(handleContainerStatus(args(R"({"container":"odd"})"))),
            R"({"inspect":"[inspect output withheld: not a container document]",)"
            R"("stats":{"block_io":"5","cpu":"1%","mem_pct":"3%","memory":"2","net_io":"4"}})");

  // The output alone would pass, as "[]" did for the container "old". The exit status must be what
  // marks the container as missing.
  docker.reply("inspect_missing.out", "[]\n");
  docker.reply("inspect_missing.err", "Error: No such object: missing\n");
  docker.reply("inspect_missing.status", "1");
  ToolOutcome missing = handleContainerStatus(args(R"({"container":"missing"})"));
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.message, "Container not found or error: exit status 1");
  EXPECT_EQ(docker.argLists().back(),
            (std::vector<std::string>{"inspect", "--type", "container", "missing"}));  // no stats run
}

TEST(ContainerTools, ContainerStatusSharesOneDeadline) {
  FakeDocker docker;
  // Keys without a container name answer for whatever container is asked about.
  docker.reply("inspect.out", "[]\n");
  docker.reply("inspect.sleep", "0.6");
  docker.reply("stats.out", "1%|2|3%|4|5\n");
  docker.reply("stats.sleep", "0.6");
  // Each run alone fits in the time-out, both together do not: the stats run is killed.
  auto start = std::chrono::steady_clock::now();
  // Inspect uses 0.6 s of the 1 s, which leaves stats about 0.4 s for a run of 0.6 s. With a
  // deadline of its own stats would finish and appear in the reply.
  EXPECT_EQ(dataText(handleContainerStatus(args(R"({"container":"web"})"), 1s)), R"({"inspect":"[]\n"})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  // Now inspect alone overruns, 3 s against 300 ms. Without the inspect output there is nothing to
  // report, so the tool fails instead of answering in part.
  docker.reply("inspect.sleep", "3");
  ToolOutcome slow = handleContainerStatus(args(R"({"container":"web"})"), 300ms);
  EXPECT_EQ(slow.message, "Container not found or error: signal: killed");
}

TEST(ContainerTools, ContainerLogs) {
  FakeDocker docker;
  docker.reply("logs.out", "line 1\n");
  docker.reply("logs.err", "warn 2\n");
  // stdout comes first and stderr is appended to it, and 50 lines is the default when none are
  // asked for.
  EXPECT_EQ(dataText(handleContainerLogs(args(R"({"container":"web"})"))),
            R"({"container":"web","lines":50,"logs":"line 1\nwarn 2\n"})");
  handleContainerLogs(args(R"({"container":"web","lines":"100","timestamps":"true"})"));
  // "tail" wins over "lines" on the command line, while the reply still reports lines as 7. The
  // boolean true does not switch timestamps on; the text "true" in the call above does.
  EXPECT_EQ(dataText(handleContainerLogs(args(R"({"container":"web","lines":7,"tail":"all","timestamps":true})"))),
            R"({"container":"web","lines":7,"logs":"line 1\nwarn 2\n"})");
  // 12.9 is cut to 12, not rounded, and an empty "tail" counts as not given, so "lines" applies.
  handleContainerLogs(args(R"({"container":"web","lines":12.9,"tail":""})"));
  EXPECT_EQ(docker.argLists(), (Args{{"info"},
                                     {"logs", "--tail", "50", "web"},
                                     {"info"},
                                     {"logs", "--tail", "100", "--timestamps", "web"},
                                     {"info"},
                                     {"logs", "--tail", "all", "web"},
                                     {"info"},
                                     {"logs", "--tail", "12", "web"}}));

  // logs.out and logs.err still hold text, but a failed run returns no partial logs.
  docker.reply("logs.status", "1");
  ToolOutcome failed = handleContainerLogs(args(R"({"container":"web"})"));
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.data.is_null());
  EXPECT_EQ(failed.message, "Failed to get logs: exit status 1");
}

// ">" is written as \u003e in JSON texts.
TEST(EndpointTools, ListEndpoints) {
  FakeDocker docker;
  docker.reply("ps.out",
               "web|0.0.0.0:8080->80/tcp, [::]:8080->80/tcp\n"
               "dns|0.0.0.0:53->53/udp, :::53->53/udp\n"
               "local|127.0.0.1:9000->9000/tcp\n"
               "quiet|\n"
               "multi|0.0.0.0:443->8443/tcp, 0.0.0.0:8443->8443/tcp, 0.0.0.0:53->53/udp, 0.0.0.0:53->53/tcp\n");
  // web's IPv4 and IPv6 bindings merge into one port. local, bound to loopback, and quiet, without
  // ports, are left out, hence count 3. A udp port is listed but gets no URL, so multi shows port
  // 53 twice and has one URL for it.
  EXPECT_EQ(
      dataText(handleListEndpoints({}, publicIP)),
      R"({"count":3,"endpoints":[)"
      R"({"container":"web","ports":["8080-\u003e80/tcp"],"urls":["http://203.0.113.7:8080"]},)"
      R"({"container":"dns","ports":["53-\u003e53/udp"],"urls":[]},)"
      R"({"container":"multi","ports":["443-\u003e8443/tcp","8443-\u003e8443/tcp","53-\u003e53/udp","53-\u003e53/tcp"],)"
      R"("urls":["http://203.0.113.7:443","http://203.0.113.7:8443","http://203.0.113.7:53"]}],)"
      R"("server_ip":"203.0.113.7"})");
  EXPECT_EQ(docker.argLists(), (Args{{"info"}, {"ps", "--format", kPortsFormat}}));
}

TEST(EndpointTools, LookupFailureUsesLocalhostAndWarnsOnce) {
  FakeDocker docker;
  docker.reply("ps.out", "web|0.0.0.0:8080->80/tcp\n");
  test::LogCapture log;
  EXPECT_EQ(dataText(handleListEndpoints({}, noPublicIP)),
            R"({"count":1,"endpoints":[{"container":"web","ports":["8080-\u003e80/tcp"],)"
            R"("urls":["http://localhost:8080"]}],"server_ip":"localhost"})");
  // The whole log is compared, so a second warning or any other line would fail here.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "[MCP] Warning: Could not get public IP, using localhost: failed to get public IP: timeout"}));
}

TEST(EndpointTools, EmptyAndFailingListing) {
  FakeDocker docker;
  // The server address is reported even when there is no container to list.
  EXPECT_EQ(dataText(handleListEndpoints({}, publicIP)), R"({"count":0,"endpoints":[],"server_ip":"203.0.113.7"})");
  docker.reply("ps.status", "125");
  ToolOutcome failed = handleListEndpoints({}, publicIP);
  EXPECT_EQ(failed.message, "Failed to list containers: exit status 125");
}

}  // namespace
}  // namespace luma
