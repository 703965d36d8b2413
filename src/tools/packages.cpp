/*
 * Installs one apt package after a dry run has shown what the install would change. The handler
 * validates the name, looks for apt-get, checks the block list, and then has the dry run's output
 * read line by line into a PackageInstallResult. Denials collect in that record, and its status
 * and flag decide whether the real install may start. The same record is then completed with the
 * install's outcome and returned as JSON, so a refusal after the analysis can still carry the
 * plan. The parsing relies on apt-get's English wording.
 */
#include "tools/packages.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/call_control.h"
#include "base/format.h"
#include "base/process.h"
#include "base/process_groups.h"
#include "base/strings.h"

namespace luma {

// Rows are tried from top to bottom and the first match supplies the reason. A row covers the name
// itself and names that continue with "-" or ":", so "linux-image" also covers
// "linux-image-amd64". The row count is part of the type and has to change with the table.
const std::array<BlockedPackage, 37> blockedPackages = {{
    {"linux-image", "Kernel packages can break the system"},
    {"linux-headers", "Kernel header packages can break the system"},
    {"grub", "Bootloader packages can make the system unbootable"},
    {"systemd", "Init system packages can break the system"},
    {"libc6", "Core C library - upgrades can break everything"},
    {"libsystemd", "Core systemd library"},
    {"openssh-server", "SSH server - could lock you out"},
    {"sudo", "Privilege escalation package"},
    {"passwd", "Password management package"},
    {"login", "Login package"},
    {"util-linux", "Core system utilities"},
    {"coreutils", "Core utilities"},
    {"bash", "Default shell"},
    {"init", "Init system"},
    {"udev", "Device manager"},
    {"dbus", "Message bus system"},
    {"apt", "Package manager itself"},
    {"dpkg", "Package manager backend"},
    {"libc-bin", "Core C library binaries"},
    {"libpam", "Authentication modules"},
    {"libssl", "SSL library - upgrades need careful handling"},
    {"openssl", "SSL toolkit - upgrades need careful handling"},
    {"ca-certificates", "Certificate authorities"},
    {"initramfs-tools", "Initial RAM filesystem tools"},
    {"linux-base", "Linux base package"},
    {"kmod", "Kernel module tools"},
    {"mount", "Mount utilities"},
    {"procps", "Process utilities"},
    {"hostname", "Hostname utility"},
    {"ifupdown", "Network interface configuration"},
    {"netbase", "Network configuration files"},
    {"iproute2", "Network utilities"},
    {"iptables", "Firewall"},
    {"nftables", "Firewall"},
    {"ufw", "Firewall"},
    {"apparmor", "Security module"},
    {"selinux", "Security module"},
}};

namespace {

// Compiled on first use and read-only afterwards (initialisation of a local static is
// thread-safe).
const RE2& packageNamePattern() {
  // The anchors make a partial match cover the whole name. The first character must be a letter or
  // digit, which keeps a name such as "-y" from reaching apt-get as an option.
  static const RE2 re(R"(^[a-zA-Z0-9][a-zA-Z0-9._+:-]*$)");
  return re;
}
const RE2& summaryPattern() {
  // "0 upgraded, 2 newly installed, 0 to remove and 5 not upgraded." gives 0, 2 and 0; the
  // packages held back are not captured.
  static const RE2 re(R"((\d+) upgraded, (\d+) newly installed, (\d+) to remove)");
  return re;
}
const RE2& downloadSizePattern() {
  // Takes the first size after the phrase: "Need to get 152 kB/392 kB of archives" gives "152 kB",
  // the part still to be fetched.
  static const RE2 re(R"(Need to get ([0-9,.]+ [kMG]?B))");
  return re;
}
const RE2& sizePattern() {
  // Has no leading phrase, so the caller must pick the line first. In "After this operation, 392
  // kB of additional disk space" the match is "392 kB": the comma before it is not followed by a
  // blank and a unit.
  static const RE2 re(R"(([0-9,.]+ [kMG]?B))");
  return re;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Decimal digits as a count; a number too large for 64 bits reads as the largest one, so that a
// huge removal count still refuses.
int64_t toCount(re2::StringPiece digits) {
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  (void)ptr;
  // from_chars leaves value untouched on overflow, so without this case a huge count would read as
  // 0.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<int64_t>::max();
  return value;
}

// A list in the %v form: its items between square brackets, separated by single blanks.
std::string formatList(const std::vector<std::string>& items) {
  return "[" + fmt::format("{}", fmt::join(items, " ")) + "]";
}

// Nothing here sets the flag back to true, so one denial is enough to refuse; later ones only add
// their reasons.
void deny(PackageInstallResult& result, std::string reason) {
  result.SafeToInstall = false;
  result.DenialReasons.push_back(std::move(reason));
}

// Whether a name in the plan is the requested package: the same text, or the request without
// its architecture qualifier ("htop:amd64" is listed as "htop").
bool isRequestedName(std::string_view planName, std::string_view package) {
  if (planName == package) return true;
  // The size test keeps the index in range, and the ":" test rejects a mere prefix: for the
  // request "htop:amd64" the name "htop" matches, but "hto" does not.
  return package.starts_with(planName) && package.size() > planName.size() && package[planName.size()] == ':';
}

// Adds what one trimmed line says to the result. The tests are independent of one another, and a
// line that fits none changes nothing. result.Package must be set beforehand, as the names are
// compared with it.
void readPlanLine(std::string_view line, PackageInstallResult& result) {
  // "htop is already the newest version (3.2.2-2)." yields "htop". No Inst line exists in that
  // case, so this is where the exact name is confirmed.
  if (size_t end = line.find(" is already the newest version"); end != std::string_view::npos) {
    if (isRequestedName(line.substr(0, end), result.Package)) result.ExactName = true;
  }
  if (line.starts_with("Inst ")) {
    std::vector<std::string_view> f = fields(line, kASCIISpace);
    if (f.size() >= 2) {
      if (isRequestedName(f[1], result.Package)) result.ExactName = true;
      // An upgrade shows the installed version in brackets right after the name
      // ("Inst dpkg [1.21.22] (1.21.23 ...)"); a new install shows only the candidate, whose
      // architecture is bracketed too ("Inst htop (3.2.2-2 Debian:12/stable [amd64])").
      bool upgrade = contains(line, "->") || (f.size() >= 3 && f[2].starts_with('['));
      std::string name(f[1]);
      if (upgrade) {
        // Blocked upgrades are denied here, while blocked new installs are denied in
        // analyzeDryRunPlan once all lines are read. The name is moved only after the check has
        // used it.
        if (PackageBlock block = isPackageBlocked(name); block.blocked) {
          deny(result, fmt::format("Would upgrade blocked package '{}': {}", name, block.reason));
        }
        result.WouldUpgrade.push_back(std::move(name));
      } else {
        result.WouldInstall.push_back(std::move(name));
      }
    }
  }
  if (line.starts_with("Remv ")) {
    std::vector<std::string_view> f = fields(line, kASCIISpace);
    if (f.size() >= 2) result.WouldRemove.emplace_back(f[1]);
  }
  re2::StringPiece text(line.data(), line.size());
  if (contains(line, "upgraded") && contains(line, "newly installed")) {
    re2::StringPiece upgraded, installed, removed;
    if (RE2::PartialMatch(text, summaryPattern(), &upgraded, &installed, &removed)) {
      result.UpgradedCount = toCount(upgraded);
      result.NewPackages = toCount(installed);
      result.RemovedCount = toCount(removed);
    }
  }
  if (contains(line, "Need to get")) {
    re2::StringPiece size;
    // The match points into the line, so it is copied into a string that outlives the output.
    if (RE2::PartialMatch(text, downloadSizePattern(), &size)) result.DownloadSize = std::string(size);
  }
  if (contains(line, "After this operation")) {
    re2::StringPiece size;
    if (RE2::PartialMatch(text, sizePattern(), &size)) result.InstalledSize = std::string(size);
  }
}

process::Options runOptions(const PackageToolOptions& options, process::Capture capture) {
  return process::Options{.capture = capture, .env = options.env};
}

// apt's own lines that tell a person how far an install has come.
void reportAptStep(std::string_view line) {
  if (line.starts_with("Unpacking ") || line.starts_with("Setting up ")) reportProgress(line);
}

}  // namespace

std::string_view toString(InstallStatus status) {
  switch (status) {
    case InstallStatus::Unset:
      return "";
    case InstallStatus::Safe:
      return "safe";
    case InstallStatus::Denied:
      return "denied";
    case InstallStatus::AlreadyInstalled:
      return "already_installed";
    case InstallStatus::PackageNotFound:
      return "package_not_found";
    case InstallStatus::NoInstallationCandidate:
      return "no_installation_candidate";
    case InstallStatus::DependencyError:
      return "dependency_error";
    case InstallStatus::Error:
      return "error";
    case InstallStatus::Installed:
      return "installed";
    case InstallStatus::InstallFailed:
      return "install_failed";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, which lets
  // the compiler warn when a new status is not handled.
  return "";
}

json::value toJSON(const PackageInstallResult& r) {
  json::object o;
  o["package"] = r.Package;
  o["status"] = toString(r.Status);
  o["would_install"] = json::stringArray(r.WouldInstall);
  o["would_upgrade"] = json::stringArray(r.WouldUpgrade);
  o["would_remove"] = json::stringArray(r.WouldRemove);
  o["new_packages"] = r.NewPackages;
  o["upgraded_count"] = r.UpgradedCount;
  o["removed_count"] = r.RemovedCount;
  o["download_size"] = r.DownloadSize;
  o["installed_size"] = r.InstalledSize;
  o["safe_to_install"] = r.SafeToInstall;
  // Reasons, command and install output are left out when empty, whereas the plan's lists are
  // written even when they have no items.
  if (!r.DenialReasons.empty()) o["denial_reasons"] = json::stringArray(r.DenialReasons);
  if (!r.InstallCommand.empty()) o["install_command"] = r.InstallCommand;
  o["installed"] = r.Installed;
  if (!r.InstallOutput.empty()) o["install_output"] = r.InstallOutput;
  return o;
}

// Compares in lower case and accepts a prefix only at a name boundary. "sudo-ldap" and
// "sudo:amd64" are blocked by "sudo", but "sudoku" is not, because "k" follows the prefix. A
// failed boundary moves on to the next row: "initramfs-tools" fails at "init" and is caught by its
// own row further down.
PackageBlock isPackageBlocked(std::string_view name) {
  std::string lower = asciiLower(name);
  std::string_view n = lower;
  for (const BlockedPackage& row : blockedPackages) {
    if (!n.starts_with(row.name)) continue;
    if (n.size() == row.name.size() || n[row.name.size()] == '-' || n[row.name.size()] == ':') {
      return {true, row.reason};
    }
  }
  return {};
}

// The first failed rule gives the error. An empty name fails the pattern, "g++" passes, "a..b"
// passes the pattern but not the second rule, and 128 characters are still accepted.
Status validatePackageName(std::string_view name) {
  if (!RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), packageNamePattern())) {
    return Error(
        "invalid package name format: must start with alphanumeric and contain only alphanumeric, "
        "dots, hyphens, underscores, plus signs, and colons");
  }
  if (contains(name, "..")) return Error("invalid package name: contains '..'");
  if (name.size() > 128) return Error("package name too long (max 128 characters)");
  return {};
}

// Judged by whether the run of "which" succeeds, so a time-out also reads as not available.
bool isAptAvailable(const PackageToolOptions& options) {
  return process::run({"which", "apt-get"}, process::deadlineAfter(options.availabilityTimeout),
                      runOptions(options, process::Capture::None))
      .ok();
}

// Reads the output of a successful dry run and then judges the whole plan. The denials for
// upgrades and removals come before the status is chosen, because Safe or Denied follows from the
// flag they clear.
PackageInstallResult analyzeDryRunPlan(std::string_view package, std::string_view output) {
  PackageInstallResult result;
  result.Package = std::string(package);

  size_t start = 0;
  // A last line without a line end is read too: end is then the output's size, start becomes one
  // more, and the loop stops. Empty output is read as one empty line.
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    readPlanLine(trim(output.substr(start, end - start), kASCIISpace), result);
    start = end + 1;
  }

  std::vector<std::string> otherUpgrades;
  // Upgrading the requested package itself is not counted here; upgrades of other packages are
  // denied even when they are not on the block list.
  for (const std::string& name : result.WouldUpgrade) {
    if (name != package) otherUpgrades.push_back(name);
  }
  if (!otherUpgrades.empty()) {
    deny(result, fmt::format("Installation would upgrade {} other package(s): {}", otherUpgrades.size(),
                             formatList(otherUpgrades)));
  }
  // Either source is enough to refuse, the summary's count or a Remv line, so a removal seen in
  // only one of them still denies.
  if (result.RemovedCount > 0 || !result.WouldRemove.empty()) {
    deny(result, fmt::format("Installation would remove {} package(s): {}", result.WouldRemove.size(),
                             formatList(result.WouldRemove)));
  }

  // A plan that changes nothing, such as "0 upgraded, 0 newly installed, 0 to remove", falls to
  // the last branch and counts as already installed.
  if (result.NewPackages != 0 || result.UpgradedCount != 0 || !result.WouldInstall.empty()) {
    for (const std::string& name : result.WouldInstall) {
      if (PackageBlock block = isPackageBlocked(name); block.blocked) {
        deny(result, fmt::format("Would install blocked package '{}': {}", name, block.reason));
      }
    }
    if (result.SafeToInstall) {
      result.Status = InstallStatus::Safe;
      result.InstallCommand = fmt::format("apt-get install -y {}", package);
    } else {
      result.Status = InstallStatus::Denied;
    }
  } else {
    result.Status = InstallStatus::AlreadyInstalled;
    // The denial clears the flag, so a real install of a package that is already there is refused
    // with this reason and apt-get is not run again.
    deny(result, "Package is already installed");
  }
  return result;
}

// Sorts a failed dry run by apt-get's message, first match first. Output in another language
// matches none of the texts and ends as the general error, which carries the run's own message.
PackageInstallResult classifyDryRunFailure(std::string_view package, std::string_view output, std::string_view error) {
  PackageInstallResult result;
  result.Package = std::string(package);
  if (contains(output, "Unable to locate package")) {
    result.Status = InstallStatus::PackageNotFound;
    deny(result, fmt::format("Package '{}' not found in repositories", package));
  } else if (contains(output, "has no installation candidate")) {
    result.Status = InstallStatus::NoInstallationCandidate;
    deny(result, "Package has no installation candidate");
  } else if (contains(output, "broken packages") || contains(output, "unmet dependencies")) {
    result.Status = InstallStatus::DependencyError;
    deny(result, "Package has unmet or broken dependencies");
  } else {
    result.Status = InstallStatus::Error;
    deny(result, fmt::format("apt-get error: {}", error));
  }
  return result;
}

PackageInstallResult analyzeAptDryRun(std::string_view package, const PackageToolOptions& options) {
  // One deadline for both runs: a slow refresh leaves less time for the dry run.
  process::Deadline deadline = process::deadlineAfter(options.dryRunTimeout);
  // A failed refresh is not reported: the dry run then works from the lists already there.
  reportProgress("Refreshing the package lists (apt-get update)");
  (void)process::run({"apt-get", "update", "-qq"}, deadline, runOptions(options, process::Capture::None));
  reportProgress(fmt::format("Checking what installing {} would change (apt-get install --dry-run)", package));
  // Both streams are captured, since apt-get writes the errors that classifyDryRunFailure looks
  // for to standard error and the plan to standard output.
  process::RunResult dry = process::run({"apt-get", "install", "--dry-run", "-y", std::string(package)}, deadline,
                                        runOptions(options, process::Capture::Combined));
  if (!dry.ok()) return classifyDryRunFailure(package, dry.output, dry.error->message());
  return analyzeDryRunPlan(package, dry.output);
}

ToolOutcome handleInstallPackage(const json::object& arguments, const PackageToolOptions& options) {
  std::string package = getStringParam(arguments, "package", "");
  // A missing argument means a dry run; a given text other than "true" asks for the real install.
  bool dryRun = getStringParam(arguments, "dry_run", "true") == "true";

  if (package.empty()) return toolFailure("Package name is required");
  if (Status valid = validatePackageName(package); !valid) {
    return toolFailure(fmt::format("Invalid package name: {}", valid.error().message()));
  }
  if (!isAptAvailable(options)) {
    return toolFailure("apt-get is not available on this system. This tool only supports Debian/Ubuntu-based systems.");
  }
  // Checks the requested name before any apt-get run; packages pulled in along with it are checked
  // later, from the plan.
  if (PackageBlock block = isPackageBlocked(package); block.blocked) {
    return toolFailure(
        fmt::format("Package '{}' is blocked: {}. This package cannot be installed via MCP for safety reasons.",
                    package, block.reason));
  }

  PackageInstallResult result = analyzeAptDryRun(package, options);
  // A failed dry run has no plan to confirm the name, so those statuses skip the exact-name test
  // and keep their own, more telling reason.
  bool planRead = result.Status == InstallStatus::Safe || result.Status == InstallStatus::Denied ||
                  result.Status == InstallStatus::AlreadyInstalled;
  // apt-get can read a name as a pattern, or a trailing "-" as a request to remove. The plan must
  // therefore name the very package that was asked for, in an Inst line or as already the newest
  // version.
  if (planRead && !result.ExactName) {
    return toolFailure(fmt::format("package {} is not an exact package name", quote(package)));
  }
  // A denied plan is still a successful answer to a dry run; the caller learns of it from "status"
  // and "safe_to_install".
  if (dryRun) return toolSuccess(toJSON(result));

  // A cancellation during the analysis ended its programs: the plan it left is no denial.
  if (!result.SafeToInstall && !currentCallCancelled()) {
    return toolFailure(fmt::format("Installation denied: {}", formatList(result.DenialReasons)), toJSON(result));
  }
  // Must stay right before the install: a cancelled call with an unsafe plan gets past the denial
  // above and relies on this test to stop it.
  if (!beginCurrentHostChange()) {
    return toolFailure("Installation cancelled before it began: nothing was installed", toJSON(result));
  }
  // --no-upgrade keeps an already installed package as it is should the plan have changed since
  // the dry run; --no-remove makes apt-get stop rather than remove anything the dry run did not
  // show.
  process::HostChangeScope changing("install_package " + package);
  reportProgress(fmt::format("Installing {} (apt-get install)", package));
  process::Options installing = runOptions(options, process::Capture::Combined);
  installing.onOutputLine = reportAptStep;
  process::RunResult run = process::run({"apt-get", "install", "-y", "--no-upgrade", "--no-remove", package},
                                        process::deadlineAfter(options.installTimeout), installing);
  // Taken before the result is checked, so that a failed install returns apt-get's output as well.
  result.InstallOutput = std::move(run.output);
  if (!run.ok()) {
    result.Installed = false;
    // Replaces the Safe status left by the analysis, which would otherwise be reported for an
    // install that failed.
    result.Status = InstallStatus::InstallFailed;
    return toolFailure(fmt::format("Installation failed: {}", run.error->message()), toJSON(result));
  }
  result.Installed = true;
  result.Status = InstallStatus::Installed;
  return toolSuccess(toJSON(result));
}

}  // namespace luma
