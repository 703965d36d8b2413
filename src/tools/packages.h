// The install_package tool: installs one Debian package with the host's apt-get, and only after a
// safety analysis of a simulated run.
//
// A fixed table of core packages is refused outright. For any other name the package lists are
// refreshed and `apt-get install --dry-run` simulates the installation; its plan is refused when it
// would upgrade other packages, remove packages, or install or upgrade a core package. By default
// the tool only reports the analysis; it installs for real only when asked and the plan is safe.
//
// apt-get and which run directly from an argument list (never through a shell) under time-outs:
// 5 s for `which apt-get`, one 60 s deadline shared by the refresh and the dry run, 300 s for the
// real installation. A name is validated before it reaches any program and can never begin with
// '-', so it cannot be read as an option.
//
// Thread-safe: the blocked table and the compiled expressions are read-only; calls may run
// concurrently (the package manager's own locking decides between concurrent apt-get runs).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "tools/tool_outcome.h"

namespace luma {

// What the analysis found (Safe through Error) and, after a real installation, its outcome
// (Installed, InstallFailed). Unset only before an analysis has run.
enum class InstallStatus {
  Unset,
  Safe,
  Denied,
  AlreadyInstalled,
  PackageNotFound,
  NoInstallationCandidate,
  DependencyError,
  Error,
  Installed,
  InstallFailed,
};
// The form written in JSON: "safe", "denied", "already_installed", "package_not_found",
// "no_installation_candidate", "dependency_error", "error", "installed", "install_failed"; "" for Unset.
std::string_view toString(InstallStatus status);

// The analysis of one package and, after a real installation, its outcome.
struct PackageInstallResult {
  std::string Package;  // the requested name, as the request gave it
  InstallStatus Status = InstallStatus::Unset;
  std::vector<std::string> WouldInstall;  // in plan order; written as [] when empty
  std::vector<std::string> WouldUpgrade;  // in plan order; written as [] when empty
  std::vector<std::string> WouldRemove;   // in plan order; written as [] when empty
  int64_t NewPackages = 0;                // counts of the plan's summary line
  int64_t UpgradedCount = 0;
  int64_t RemovedCount = 0;
  std::string DownloadSize;   // as apt-get prints it ("1,234 kB"); empty when not found
  std::string InstalledSize;  // as apt-get prints it; empty when not found
  bool SafeToInstall = true;
  std::vector<std::string> DenialReasons;  // in the order found; left out when empty
  std::string InstallCommand;              // set only with Safe; left out when empty
  bool Installed = false;
  std::string InstallOutput;  // combined output of the real installation; left out when empty
  // Not written: whether the plan installs or already holds the package of exactly the requested
  // name (its own "Inst NAME " line or "NAME is already the newest version"). apt-get reads a
  // name that is not a package as a pattern, so without it the plan is for other packages.
  bool ExactName = false;
};

json::value toJSON(const PackageInstallResult& result);

struct BlockedPackage {
  std::string_view name;  // exact lower-case package name
  std::string_view reason;
};

// Core packages that are never installed or upgraded through the tool (37 rows).
extern const std::array<BlockedPackage, 37> blockedPackages;

struct PackageBlock {
  bool blocked = false;
  std::string_view reason;  // the row's reason when blocked
};

// Blocked when the lower-cased name equals a row's name or begins with it followed by '-' or ':'
// (so libc6-dev and sudo:amd64 are blocked, libssl3 and apt2 are not).
PackageBlock isPackageBlocked(std::string_view name);

// Checks, in order: the form [a-zA-Z0-9][a-zA-Z0-9._+:-]*, no "..", at most 128 characters.
// The error message names the first check that failed.
Status validatePackageName(std::string_view name);

// Where and how long apt-get and which run. Defaults serve the service; tests point PATH at fake
// programs and shorten the time-outs.
struct PackageToolOptions {
  // "NAME=value" entries added to the service's environment for every run.
  std::vector<std::string> env;
  std::chrono::steady_clock::duration availabilityTimeout = std::chrono::seconds(5);
  std::chrono::steady_clock::duration dryRunTimeout = std::chrono::seconds(60);  // refresh + dry run
  std::chrono::steady_clock::duration installTimeout = std::chrono::seconds(300);
};

// True when `which apt-get` succeeds.
bool isAptAvailable(const PackageToolOptions& options = {});

// Refreshes the package lists (outcome ignored), simulates the installation and analyses the plan.
// Failures of apt-get become statuses of the result; this never fails otherwise.
PackageInstallResult analyzeAptDryRun(std::string_view package, const PackageToolOptions& options = {});

// The analysis of a dry run that succeeded, from its combined output alone: the plan's lines, the
// summary counts and sizes, and every refusal. A pure function of its arguments.
PackageInstallResult analyzeDryRunPlan(std::string_view package, std::string_view output);

// The result of a dry run that failed, classified by its combined output; `error` is the run's
// error text ("exit status 100", "signal: killed", ...). A pure function of its arguments.
PackageInstallResult classifyDryRunFailure(std::string_view package, std::string_view output, std::string_view error);

// The install_package tool. Arguments: "package" (text, required) and "dry_run" (text; only a
// JSON string other than "true" asks for a real installation). A plan that does not name the
// requested package itself (ExactName) fails with "package %q is not an exact package name",
// dry run or not, and nothing is installed. Otherwise a dry run succeeds with the analysis
// whatever its status; a refused or failed real installation fails and hands over the result as
// data. The real installation runs with --no-upgrade and --no-remove, so it can neither upgrade
// the package nor remove anything the dry run did not show.
ToolOutcome handleInstallPackage(const json::object& arguments, const PackageToolOptions& options = {});

}  // namespace luma
