// The package tool's analysis of `apt-get install --dry-run` output, on arbitrary output.
// Input: the package name up to the first line feed (a name the tool would refuse is replaced by
// "htop", as the tool never analyses such a name), then the output.
//
// Checks: a plan judged "safe" removes nothing, upgrades no other package and installs no
// blocked one; every result is written as JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"
#include "tools/packages.h"

using namespace luma;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  std::string_view package = nl == std::string_view::npos ? std::string_view() : input.substr(0, nl);
  std::string_view output = nl == std::string_view::npos ? input : input.substr(nl + 1);
  if (!validatePackageName(package) || isPackageBlocked(package).blocked) package = "htop";

  PackageInstallResult plan = analyzeDryRunPlan(package, output);
  FUZZ_CHECK(plan.Status == InstallStatus::Safe || plan.Status == InstallStatus::Denied ||
                 plan.Status == InstallStatus::AlreadyInstalled,
             "status %s", std::string(toString(plan.Status)).c_str());
  FUZZ_CHECK((plan.Status == InstallStatus::Safe) == plan.SafeToInstall, "safe flag and status disagree");
  FUZZ_CHECK(plan.SafeToInstall == plan.DenialReasons.empty(), "denied without a reason");
  if (plan.Status == InstallStatus::Safe) {
    FUZZ_CHECK(plan.WouldRemove.empty() && plan.RemovedCount == 0, "safe plan removes packages");
    for (const auto& name : plan.WouldUpgrade) FUZZ_CHECK(name == package, "safe plan upgrades %s", name.c_str());
    for (const auto& name : plan.WouldInstall) {
      FUZZ_CHECK(!isPackageBlocked(name).blocked, "safe plan installs blocked %s", name.c_str());
    }
    FUZZ_CHECK(plan.InstallCommand == "apt-get install -y " + std::string(package), "install command");
  } else {
    FUZZ_CHECK(plan.InstallCommand.empty(), "install command on an unsafe plan");
  }
  FUZZ_CHECK(json::write(toJSON(plan)).ok(), "plan cannot be written");

  PackageInstallResult failure = classifyDryRunFailure(package, output, "exit status 100");
  FUZZ_CHECK(!failure.SafeToInstall && !failure.DenialReasons.empty(), "failed run judged safe");
  FUZZ_CHECK(json::write(toJSON(failure)).ok(), "failure cannot be written");
  return 0;
}
