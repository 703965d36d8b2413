/*
 * Builds docker argument lists with their time-outs, runs them through the process runner and
 * parses the text that comes back. Each builder passes its arguments to command(), which puts the
 * program name in front; runDocker then executes the result until the command's own time-out or a
 * deadline given by the caller. The format templates and the parsers form pairs: fields are
 * separated by "|" and read back by position, so a change to one side must be made on the other
 * too.
 */
#include "tools/docker_cli.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"

namespace luma {

using namespace std::chrono_literals;

namespace {

// parseContainerList reads these six fields by position, in this order.
constexpr std::string_view kPsFormat = "{{.ID}}|{{.Names}}|{{.Image}}|{{.Status}}|{{.State}}|{{.CreatedAt}}";
// The order matches the members of ContainerStats, which parseContainerStats fills by position.
constexpr std::string_view kStatsFormat = "{{.CPUPerc}}|{{.MemUsage}}|{{.MemPerc}}|{{.NetIO}}|{{.BlockIO}}";
constexpr std::string_view kPortsFormat = "{{.Names}}|{{.Ports}}";

DockerCommand command(std::vector<std::string> args, std::chrono::milliseconds timeout) {
  args.insert(args.begin(), std::string(kDockerProgram));
  return DockerCommand{std::move(args), timeout};
}

// The non-empty lines of the output, ASCII white space trimmed from its ends (docker frames its
// output with ASCII).
std::vector<std::string_view> outputLines(std::string_view output) {
  // Only the ends of the whole output are trimmed; blanks around inner lines stay.
  std::vector<std::string_view> lines;
  for (std::string_view line : split(trim(output, kASCIISpace), '\n')) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// A published binding on the IPv4 or IPv6 any-address. Current clients write the IPv6 one as
// "[::]:8080->80/tcp", older ones as ":::8080->80/tcp".
const RE2& anyAddressBinding() {
  // Compiled once, on first use; initialization of a local static is thread-safe. The three groups
  // are host port, container port and protocol, the order in which parseAnyAddressBindings
  // receives them.
  static const RE2 re(R"((?:0\.0\.0\.0|\[::\]|::):(\d+)->(\d+)/(tcp|udp))");
  return re;
}

}  // namespace

DockerCommand dockerInfoCommand() { return command({"info"}, 5s); }

// Without -a docker lists running containers only.
DockerCommand dockerPsCommand(bool all) {
  std::vector<std::string> args = {"ps", "--format", std::string(kPsFormat)};
  if (all) args.emplace_back("-a");
  return command(std::move(args), 10s);
}

DockerCommand dockerInspectCommand(std::string container) {
  // Without --type a name that is an image, network, volume, service, config or secret would
  // answer with that object, none of which the environment redaction knows how to hide.
  return command({"inspect", "--type", "container", std::move(container)}, kContainerStatusTimeout);
}

// Uses the same time-out constant as inspect; to share one time budget, both runs must be given
// the same deadline through the three-argument runDocker.
DockerCommand dockerStatsCommand(std::string container) {
  return command({"stats", "--no-stream", "--format", std::string(kStatsFormat), std::move(container)},
                 kContainerStatusTimeout);
}

DockerCommand dockerLogsCommand(std::string count, bool timestamps, std::string container) {
  std::vector<std::string> args = {"logs", "--tail", std::move(count)};
  if (timestamps) args.emplace_back("--timestamps");
  args.push_back(std::move(container));
  return command(std::move(args), 15s);
}

DockerCommand dockerPortsCommand() { return command({"ps", "--format", std::string(kPortsFormat)}, 10s); }

DockerCommand dockerSystemDfCommand() { return command({"system", "df", "-v"}, 30s); }

DockerCommand dockerPullCommand(std::string image) { return command({"pull", std::move(image)}, 300s); }

DockerCommand dockerRemoveCommand(std::string name) { return command({"rm", "-f", std::move(name)}, 30s); }

// Options must come before the image, since docker takes whatever follows the image as the command
// to run in the container. With -d docker returns once the container has started, so the 60 s do
// not limit how long the container lives.
DockerCommand dockerRunCommand(std::string name, std::string restartPolicy, const std::vector<PublishedPort>& ports,
                               std::string envFilePath, std::string image) {
  std::vector<std::string> args = {"run", "-d", "--name", std::move(name), "--restart", std::move(restartPolicy)};
  for (const PublishedPort& p : ports) {
    args.emplace_back("-p");
    // Host port first: 8080 and 80 give "8080:80".
    args.push_back(fmt::format("{}:{}", p.hostPort, p.containerPort));
  }
  if (!envFilePath.empty()) {
    args.emplace_back("--env-file");
    args.push_back(std::move(envFilePath));
  }
  args.push_back(std::move(image));
  return command(std::move(args), 60s);
}

process::RunResult runDocker(const DockerCommand& command, process::Capture capture) {
  // The time-out starts to count at this call, not when the command was built.
  return runDocker(command, capture, process::deadlineAfter(command.timeout));
}

process::RunResult runDocker(const DockerCommand& command, process::Capture capture, process::Deadline deadline) {
  return process::run(command.argv, deadline, {.capture = capture});
}

bool isDockerRunning() { return runDocker(dockerInfoCommand(), process::Capture::None).ok(); }

Result<std::string> dockerSystemDiskUsage() {
  process::RunResult run = runDocker(dockerSystemDfCommand(), process::Capture::Stdout);
  if (!run.ok()) return *run.error;
  return std::move(run.output);
}

json::value toJSON(const ContainerInfo& c) {
  json::object o;
  o["id"] = c.ID;
  o["name"] = c.Name;
  o["image"] = c.Image;
  o["status"] = c.Status;
  o["state"] = c.State;
  o["created"] = c.Created;
  return o;
}

std::vector<ContainerInfo> parseContainerList(std::string_view output) {
  std::vector<ContainerInfo> rows;
  for (std::string_view line : outputLines(output)) {
    std::vector<std::string_view> parts = split(line, '|');
    // A short line is dropped whole rather than returned with blank fields, so the indexes up to 5
    // below stay in range.
    if (parts.size() < 6) continue;
    rows.push_back(ContainerInfo{std::string(parts[0]), std::string(parts[1]), std::string(parts[2]),
                                 std::string(parts[3]), std::string(parts[4]), std::string(parts[5])});
  }
  return rows;
}

json::value toJSON(const ContainerStats& s) {
  json::object o;  // a string-keyed object: sorted keys
  o["block_io"] = s.BlockIO;
  o["cpu"] = s.CPU;
  o["mem_pct"] = s.MemPercent;
  o["memory"] = s.Memory;
  o["net_io"] = s.NetIO;
  return o;
}

std::optional<ContainerStats> parseContainerStats(std::string_view output) {
  // The text is not split into lines, so it must hold the row of a single container; a second row
  // would run into the fifth field. Empty output gives one part and therefore no result.
  std::vector<std::string_view> parts = split(trim(output, kASCIISpace), '|');
  if (parts.size() < 5) return std::nullopt;
  return ContainerStats{std::string(parts[0]), std::string(parts[1]), std::string(parts[2]), std::string(parts[3]),
                        std::string(parts[4])};
}

std::vector<ContainerPorts> parsePortsListing(std::string_view output) {
  std::vector<ContainerPorts> rows;
  for (std::string_view line : outputLines(output)) {
    size_t bar = line.find('|');
    // A container without ports gives "web|", where the bar is the last character; it is skipped.
    if (bar == std::string_view::npos || bar + 1 == line.size()) continue;
    rows.push_back(ContainerPorts{std::string(line.substr(0, bar)), std::string(line.substr(bar + 1))});
  }
  return rows;
}

std::vector<PortBinding> parseAnyAddressBindings(std::string_view portsColumn) {
  std::vector<PortBinding> bindings;
  // A moving view over the caller's text: each match advances it past the binding just found,
  // which is what ends the loop.
  re2::StringPiece input(portsColumn.data(), portsColumn.size());
  PortBinding b;
  while (RE2::FindAndConsume(&input, anyAddressBinding(), &b.HostPort, &b.ContainerPort, &b.Protocol)) {
    bindings.push_back(b);
  }
  return bindings;
}

}  // namespace luma
