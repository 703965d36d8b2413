// install_package: name checks, the blocked table, the analysis of dry-run plans (recorded from a
// real apt-get, tests/fixtures/apt) and the tool against the fake apt-get and which; at the end one
// run against the machine's real apt-get.
#include "tools/packages.h"

#include <unistd.h>

#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/call_control.h"
#include "base/process.h"
#include "config/config.h"
#include "mcp/mcp_server.h"
#include "mcp/catalog/tool_catalog.h"
#include "tools/deploy_jobs.h"
#include "mcp/catalog/tool_envelope.h"
#include "support/test_support.h"

namespace luma {
namespace {

using namespace std::chrono_literals;
using test::FakeCall;
using test::fixture;
using test::readFakeCalls;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Names = std::vector<std::string>;

// Two tests compare this text whole: the one for the name check alone, and the tool's own, where
// it follows the prefix "Invalid package name: ". A reworded message in the validator has to be
// changed here as well.
std::string formatMessage() {
  return "invalid package name format: must start with alphanumeric and contain only alphanumeric, dots, "
         "hyphens, underscores, plus signs, and colons";
}

// The case "a..b" has only characters that the format allows, so the check for '..' has to stand
// on its own. Its place before the length check shows with "a.." plus 200 letters: 203 characters,
// over the limit, and yet reported for the dots.
TEST(PackageNameTest, ChecksInOrder) {
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  // The limit is inclusive: 128 letters pass and 129 fail.
  const std::string tooLong = "package name too long (max 128 characters)";
  const Case cases[] = {
      {"htop", ""},
      {"libstdc++6", ""},
      {"python3.11-venv", ""},
      {"libc6:amd64", ""},
      {"lib_x", ""},
      {"0ad", ""},
      {std::string(128, 'a'), ""},
      {std::string(129, 'a'), tooLong},
      {"a..b", "invalid package name: contains '..'"},
      {"a.." + std::string(200, 'b'), "invalid package name: contains '..'"},  // before the length
      {".hidden", formatMessage()},
      {"+plus", formatMessage()},
      {"-o=APT::x", formatMessage()},
      {"", formatMessage()},
      {"a b", formatMessage()},
      {"a/b", formatMessage()},
      {"htop\n", formatMessage()},
      {"ht\xc3\xb6p", formatMessage()},
      {"pkg=1.0", formatMessage()},
  };
  for (const Case& c : cases) {
    // An accepted name carries no error to read, so success is mapped to the empty text that marks
    // it in the table.
    Status s = validatePackageName(c.name);
    EXPECT_EQ(s.ok() ? "" : s.error().message(), c.error) << c.name;
  }
}

// Checks the table against itself. Each row has to block its bare name, the name with "-dev" and
// the name with ":amd64", and has to answer with its own reason. A row whose name is covered by
// another row with a different reason would fail here.
TEST(PackageBlockTest, EveryRowBlocksItsOwnName) {
  std::set<std::string_view> names;
  for (const BlockedPackage& row : blockedPackages) {
    names.insert(row.name);
    for (const std::string& variant :
         {std::string(row.name), std::string(row.name) + "-dev", std::string(row.name) + ":amd64"}) {
      PackageBlock block = isPackageBlocked(variant);
      EXPECT_TRUE(block.blocked) << variant;
      EXPECT_EQ(block.reason, row.reason) << variant;  // no name matches a second row
    }
  }
  // The set holds distinct names, so this number changes when a name is added to the table or
  // dropped from it, while a row entered twice leaves it as it is.
  EXPECT_EQ(names.size(), 37u);
}

// A blocked name matches without regard to case, either alone or followed by '-' or ':'. So
// "sudo:amd64" is caught and "sudoku" is not, because the character after "sudo" is a letter. In
// the same way "grub-pc" is blocked but "grub2-common" passes, and "xapt" passes because the match
// starts at the front of the name.
TEST(PackageBlockTest, PrefixRule) {
  struct Case {
    std::string name;
    std::string_view reason;  // empty: not blocked
  };
  const Case cases[] = {
      {"LIBC6", "Core C library - upgrades can break everything"},
      {"libc6-dev", "Core C library - upgrades can break everything"},
      {"sudo:amd64", "Privilege escalation package"},
      {"linux-headers-generic", "Kernel header packages can break the system"},
      {"linux-image-6.1.0-13-amd64", "Kernel packages can break the system"},
      {"Systemd-Timesyncd", "Init system packages can break the system"},
      {"grub-pc", "Bootloader packages can make the system unbootable"},
      {"ufw", "Firewall"},
      {"libssl3", ""},
      {"grub2-common", ""},
      {"apt2", ""},
      {"sudoku", ""},
      {"libc", ""},
      {"htop", ""},
      {"xapt", ""},
  };
  for (const Case& c : cases) {
    PackageBlock block = isPackageBlocked(c.name);
    // The expected flag is derived from the reason, so a name that is not blocked must also come
    // back with an empty reason.
    EXPECT_EQ(block.blocked, !c.reason.empty()) << c.name;
    EXPECT_EQ(block.reason, c.reason) << c.name;
  }
}

// Plans written for the cases that a recorded sample does not show.
TEST(DryRunPlanTest, InstLinesAndRefusals) {
  // Each case hands a plan's text straight to the analysis, so no process runs and the outcome
  // depends on the package name and the text alone.
  struct Case {
    std::string label;
    std::string package;
    std::string plan;
    // The lists are compared with their order, which is that of the plan's lines. Names keep the
    // spelling of the plan: "Sudo" stays "Sudo" although the block table ignores case.
    Names install, upgrade, remove;
    std::string status;
    // The order of the reasons is part of the contract: blocked upgrades, upgrades of other
    // packages, removals, blocked new installs, and last "already installed". In the case of the
    // pulled-in packages the reason for Sudo therefore precedes the one for libssl-dev, whose line
    // comes first in the plan.
    Names reasons;
  };
  // A bracket directly after the name holds the installed version and means an upgrade; a bracket
  // inside the parentheses is the architecture and means nothing for that choice. The removal
  // reason is triggered by the summary line's count too, but the number it prints is the length of
  // the list of Remv lines. A plan with "1 to remove" and no Remv line thus reads "would remove 0
  // package(s): []" and is still denied.
  const Case cases[] = {
      {"architecture in brackets is a new install",
       "foo",
       "0 upgraded, 1 newly installed, 0 to remove and 0 not upgraded.\nInst foo (1.0 repo [amd64])\n",
       {"foo"},
       {},
       {},
       "safe",
       {}},
      {"installed version in brackets is an upgrade",
       "foo",
       "1 upgraded, 0 newly installed, 0 to remove and 0 not upgraded.\nInst foo [1.0] (1.1 repo)\n",
       {},
       {"foo"},
       {},
       "safe",
       {}},
      {"an arrow is an upgrade",
       "bar",
       "Inst foo (1.0 -> 1.1)\nInst bar (2.0 repo)\n",
       {"bar"},
       {"foo"},
       {},
       "denied",
       {"Installation would upgrade 1 other package(s): [foo]"}},
      {"lines are trimmed",
       "foo",
       "  Inst foo [1.0] (1.1 repo [all])\r\n\tInst baz (1 r)  \r\n",
       {"baz"},
       {"foo"},
       {},
       "safe",
       {}},
      {"removal counted without a Remv line",
       "foo",
       "0 upgraded, 1 newly installed, 1 to remove and 0 not upgraded.\nInst foo (1.0 repo [amd64])\n",
       {"foo"},
       {},
       {},
       "denied",
       {"Installation would remove 0 package(s): []"}},
      {"removal alone comes before the already-installed reason",
       "foo",
       "0 upgraded, 0 newly installed, 1 to remove and 3 not upgraded.\n",
       {},
       {},
       {},
       "already_installed",
       {"Installation would remove 0 package(s): []", "Package is already installed"}},
      {"blocked packages pulled in",
       "foo",
       "Inst libssl-dev (3.0 repo [amd64])\nInst libssl3 (3.0 repo [amd64])\n"
       "Inst Sudo [1.9] (1.9.1 repo [amd64])\nInst foo (1.0 repo [amd64])\n"
       "Remv a [1]\nRemv b [2]\n",
       {"libssl-dev", "libssl3", "foo"},
       {"Sudo"},
       {"a", "b"},
       "denied",
       {"Would upgrade blocked package 'Sudo': Privilege escalation package",
        "Installation would upgrade 1 other package(s): [Sudo]", "Installation would remove 2 package(s): [a b]",
        "Would install blocked package 'libssl-dev': SSL library - upgrades need careful handling"}},
      {"the requested name is compared exactly",
       "foo",
       "2 upgraded, 0 newly installed, 0 to remove\nInst Foo [1] (2 r)\nInst foo [1] (2 r)\n",
       {},
       {"Foo", "foo"},
       {},
       "denied",
       {"Installation would upgrade 1 other package(s): [Foo]"}},
      {"no output at all", "foo", "", {}, {}, {}, "already_installed", {"Package is already installed"}},
      {"Inst and Remv need a following field",
       "foo",
       "Inst\nRemv \nInst  \nInstx foo\n",
       {},
       {},
       {},
       "already_installed",
       {"Package is already installed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PackageInstallResult r = analyzeDryRunPlan(c.package, c.plan);
    EXPECT_EQ(r.Package, c.package);
    EXPECT_EQ(r.WouldInstall, c.install);
    EXPECT_EQ(r.WouldUpgrade, c.upgrade);
    EXPECT_EQ(r.WouldRemove, c.remove);
    // A plan that neither installs nor upgrades anything is "already_installed" even if it counts
    // a removal, so this status outranks "denied". The removal still shows up among the reasons.
    EXPECT_EQ(toString(r.Status), c.status);
    EXPECT_EQ(r.DenialReasons, c.reasons);
    EXPECT_EQ(r.SafeToInstall, c.status == "safe");
    // The command is offered for a safe plan and is empty otherwise, so a caller never gets a
    // command to copy along with a refusal.
    EXPECT_EQ(r.InstallCommand, c.status == "safe" ? "apt-get install -y " + c.package : "");
    // A plan is a forecast: the analysis leaves this false for safe plans too, and the flag is
    // left to the step that really installs.
    EXPECT_FALSE(r.Installed);
  }
}

// apt-get reads a name that is no package as a pattern: only a plan with the requested name's own
// line means that one package.
TEST(DryRunPlanTest, ExactNameOnlyFromTheRequestedPackagesOwnLine) {
  // What counts is an Inst line, or an "is already the newest version" line, that names the
  // package itself. For "g.ip" the plan speaks of gzip, so the name was taken as a pattern and the
  // result is false. An architecture suffix is ignored, so "htop:amd64" is matched by "Inst htop".
  // Longer names that merely contain the requested one, such as "s.do-x" and "xs.do", do not
  // count, and neither do Conf and Remv lines.
  struct Case {
    std::string package, plan;
    bool exact;
  } cases[] = {
      {"htop", "Inst libnl-3-200 (3.7 r [amd64])\nInst htop (3.2.2-2 r [amd64])\n", true},
      {"htop+", "Inst libnl-3-200 (3.7 r [amd64])\nInst htop (3.2.2-2 r [amd64])\n", false},
      {"dpkg", "Inst dpkg [1.21.22] (1.21.23 r [amd64])\n", true},
      {"htop:amd64", "Inst htop (3.2.2-2 r [amd64])\n", true},
      {"gzip", "gzip is already the newest version (1.12-1).\n", true},
      {"g.ip", "gzip is already the newest version (1.12-1).\nInst python3-indexed-gzip (1.7 r)\n", false},
      {"s.do", "Inst sudo (1.9 r [amd64])\nInst s.do-x (1 r)\nInst xs.do (1 r)\n", false},
      {"foo", "Conf foo (1 r)\nRemv foo [1]\nInstfoo\n  foo is not installed\n", false},
      {"foo", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(analyzeDryRunPlan(c.package, c.plan).ExactName, c.exact) << c.package << ": " << c.plan;
}

// The counts come from the summary line and the sizes from their own sentences; none of them needs
// an Inst or Remv line.
TEST(DryRunPlanTest, SummaryCountsAndSizes) {
  PackageInstallResult r =
      analyzeDryRunPlan("foo",
                        "2 upgraded, 3 newly installed, 0 to remove and 9 not upgraded.\n"
                        "Need to get 1,234 kB of archives.\n"
                        "After this operation, 5,678 kB of additional disk space will be used.\n"
                        "0 upgraded, 4 newly installed, 0 to remove and 9 not upgraded.\n");  // a later line wins
  // The first summary line says 2 upgraded and 3 new, the last one 0 and 4, and the last one's
  // numbers stay.
  EXPECT_EQ(r.UpgradedCount, 0);
  EXPECT_EQ(r.NewPackages, 4);
  EXPECT_EQ(r.RemovedCount, 0);
  // Sizes are kept as the text apt-get printed, with comma and unit, and are not turned into
  // numbers.
  EXPECT_EQ(r.DownloadSize, "1,234 kB");
  EXPECT_EQ(r.InstalledSize, "5,678 kB");
  EXPECT_EQ(toString(r.Status), "safe");  // counts alone make it an installation

  struct Size {
    std::string line;
    std::string download, installed;
  };
  // Where apt-get prints two amounts, as in "152 kB/237 kB", the one before the slash is kept:
  // what is still to be fetched. A sentence without a number leaves its field empty. Space that
  // will be freed goes into the same field as space that will be used.
  const Size sizes[] = {
      {"Need to get 152 kB/237 kB of archives.", "152 kB", ""},
      {"Need to get 0 B/487 kB of archives.", "0 B", ""},
      {"Need to get 1.5 GB of archives.", "1.5 GB", ""},
      {"Need to get 12 MB of archives.", "12 MB", ""},
      {"Need to get some archives.", "", ""},
      {"After this operation, 25.6 kB disk space will be freed.", "", "25.6 kB"},
      {"After this operation, 1,024 MB of additional disk space will be used.", "", "1,024 MB"},
      {"After this operation, 2 GB of additional disk space will be used.", "", "2 GB"},
      {"After this operation, 512 B of additional disk space will be used.", "", "512 B"},
      {"After this operation, no change.", "", ""},
  };
  for (const Size& s : sizes) {
    PackageInstallResult one = analyzeDryRunPlan("foo", s.line + "\n");
    EXPECT_EQ(one.DownloadSize, s.download) << s.line;
    EXPECT_EQ(one.InstalledSize, s.installed) << s.line;
  }

  // Twenty nines are about 1e20, beyond the largest int64_t of about 9.2e18. The count has to stop
  // at that maximum, because a value that wrapped round or fell back to 0 could hide the removal,
  // and it is the removal that makes this plan "denied".
  PackageInstallResult huge =
      analyzeDryRunPlan("foo", "0 upgraded, 99999999999999999999 newly installed, 99999999999999999999 to remove\n");
  EXPECT_EQ(huge.NewPackages, INT64_MAX);
  EXPECT_EQ(huge.RemovedCount, INT64_MAX);
  EXPECT_EQ(toString(huge.Status), "denied");
}

// Compares the written JSON as a whole, which pins the order of the keys and which of them may be
// missing. Empty package lists and size texts are written out, while an empty command, empty
// install output and an empty list of reasons are left out.
TEST(DryRunPlanTest, JSONFormAndOmissions) {
  PackageInstallResult none = analyzeDryRunPlan("gzip", "0 upgraded, 0 newly installed, 0 to remove\n");
  EXPECT_EQ(json::writeTrusted(toJSON(none)),
            R"({"package":"gzip","status":"already_installed","would_install":[],"would_upgrade":[],)"
            R"("would_remove":[],"new_packages":0,"upgraded_count":0,"removed_count":0,"download_size":"",)"
            R"("installed_size":"","safe_to_install":false,"denial_reasons":["Package is already installed"],)"
            R"("installed":false})");

  // The plan has no summary line, so new_packages stays 0 although would_install names foo: the
  // counts are not derived from the lists.
  PackageInstallResult done = analyzeDryRunPlan("foo", "Inst foo (1 r [all])\nNeed to get 3 kB\n");
  // The analysis never fills in the fields of a finished installation, so they are set by hand
  // here to see their written form.
  done.Installed = true;
  done.Status = InstallStatus::Installed;
  done.InstallOutput = "Setting up foo <1> & more\n";
  EXPECT_EQ(json::writeTrusted(toJSON(done)),
            R"({"package":"foo","status":"installed","would_install":["foo"],"would_upgrade":[],)"
            R"("would_remove":[],"new_packages":0,"upgraded_count":0,"removed_count":0,)"
            R"("download_size":"3 kB","installed_size":"","safe_to_install":true,)"
            R"("install_command":"apt-get install -y foo","installed":true,)"
            R"("install_output":"Setting up foo \u003c1\u003e \u0026 more\n"})");
}

// The tool against the fake apt-get and which of tests/fixtures/bin.
class InstallPackageTest : public ::testing::Test {
 protected:
  // The directory of the fakes goes in front of the host's PATH, so apt-get and which are found
  // there first while the scripts can still reach the host's other programs. The two LUMA_FAKE
  // variables point the fakes at this test's own log and directory, so tests do not see each
  // other's calls.
  InstallPackageTest() {
    const char* path = std::getenv("PATH");
    options.env = {"PATH=" + fixture("bin") + ":" + (path ? path : ""), "LUMA_FAKE_LOG=" + log,
                   "LUMA_FAKE_DIR=" + dir.path()};
  }

  // Dry runs print the recorded plan tests/fixtures/apt/<name>.*.
  void usePlan(const std::string& name) { options.env.push_back("LUMA_FAKE_APT_PLAN=" + fixture("apt/" + name)); }

  // Passes the options as they are at that moment, which lets a test change the plan or a timeout
  // between two calls.
  ToolOutcome call(json::object arguments) { return handleInstallPackage(arguments, options); }

  // Reads the log anew each time. Calls pile up over a test unless the log is unlinked in between,
  // and a log that does not exist has to read as no calls, which the cases refused before any
  // process rely on.
  std::vector<FakeCall> calls() const { return readFakeCalls(log); }

  static FakeCall which() { return {"which", {"apt-get"}}; }
  static FakeCall update() { return {"apt-get", {"update", "-qq"}}; }
  static FakeCall dryRun(const std::string& p) { return {"apt-get", {"install", "--dry-run", "-y", p}}; }
  // The real command is stricter than the install_command shown to the client. With --no-remove,
  // apt-get gives up rather than remove a package, so a change in the host's state since the dry
  // run cannot turn into a removal.
  static FakeCall install(const std::string& p) {
    return {"apt-get", {"install", "-y", "--no-upgrade", "--no-remove", p}};
  }

  // Has to be declared before the log: members are initialised in the order of their declaration,
  // and the log's path is built from this directory.
  TempDir dir;
  std::string log = dir.path() + "/calls.log";
  PackageToolOptions options;
};

// Plans recorded from apt-get on Debian 12, analysed as the tool sees them.
TEST_F(InstallPackageTest, RecordedPlans) {
  struct Case {
    std::string sample, package;
    Names install, upgrade, remove;
    // Same order as in apt-get's summary line: upgraded, newly installed, to remove.
    int64_t upgraded, installed, removed;
    std::string status;
    Names reasons;
  };
  // In the dpkg-dev plan both "dpkg" and "dpkg-dev" fall under the blocked name dpkg, so there are
  // two blocked reasons, the requested package's own included. The reason about other packages
  // leaves out the requested one: three upgrades less dpkg-dev give 2.
  const Case cases[] = {
      {"htop-new", "htop", {"libnl-3-200", "libnl-genl-3-200", "htop"}, {}, {}, 0, 3, 0, "safe", {}},
      {"distro-info-data-upgrade", "distro-info-data", {}, {"distro-info-data"}, {}, 1, 0, 0, "safe", {}},
      {"appstream-upgrade",
       "appstream",
       {},
       {"libappstream4", "appstream"},
       {},
       2,
       0,
       0,
       "denied",
       {"Installation would upgrade 1 other package(s): [libappstream4]"}},
      {"dpkg-dev-upgrade",
       "dpkg-dev",
       {},
       {"dpkg", "dpkg-dev", "libdpkg-perl"},
       {},
       3,
       0,
       0,
       "denied",
       {"Would upgrade blocked package 'dpkg': Package manager backend",
        "Would upgrade blocked package 'dpkg-dev': Package manager backend",
        "Installation would upgrade 2 other package(s): [dpkg libdpkg-perl]"}},
      {"libcurl4-gnutls-dev-remove",
       "libcurl4-gnutls-dev",
       {"libcurl4-gnutls-dev"},
       {},
       {"libcurl4-openssl-dev"},
       0,
       1,
       1,
       "denied",
       {"Installation would remove 1 package(s): [libcurl4-openssl-dev]"}},
      {"gzip-already-installed", "gzip", {}, {}, {}, 0, 0, 0, "already_installed", {"Package is already installed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    // Added for one round and taken off again below, so the environment holds a single plan
    // setting at a time.
    options.env.push_back("LUMA_FAKE_APT_PLAN=" + fixture("apt/" + c.sample));
    PackageInstallResult r = analyzeAptDryRun(c.package, options);
    options.env.pop_back();
    EXPECT_EQ(r.WouldInstall, c.install);
    EXPECT_EQ(r.WouldUpgrade, c.upgrade);
    EXPECT_EQ(r.WouldRemove, c.remove);
    EXPECT_EQ(r.UpgradedCount, c.upgraded);
    EXPECT_EQ(r.NewPackages, c.installed);
    EXPECT_EQ(r.RemovedCount, c.removed);
    EXPECT_EQ(r.DownloadSize, "");  // a simulation prints no sizes
    EXPECT_EQ(toString(r.Status), c.status);
    EXPECT_EQ(r.DenialReasons, c.reasons);
    EXPECT_EQ(r.SafeToInstall, c.status == "safe");
  }
  // The log is not cleared between the cases, and each analysis makes two calls, the refresh and
  // the dry run: 12 for the six cases. The search with which belongs to the tool around the
  // analysis and does not appear here.
  EXPECT_EQ(calls().size(), 2 * std::size(cases));
  EXPECT_THAT(calls(), testing::Contains(dryRun("libcurl4-gnutls-dev")));
}

// A cancellation while the install still reads (refreshing the package lists) ends that refresh
// and the analysis; the install then never begins and the reply says so.
TEST_F(InstallPackageTest, CancelledBeforeTheInstallBeginsChangesNothing) {
  // Keeps the refresh running long enough for the cancellation to arrive in the middle of it.
  options.env.push_back("LUMA_FAKE_APT_UPDATE_SECONDS=30");
  CallControl control;
  std::thread cancel([&] {
    // Waits until the log shows that the refresh has started, since a cancellation before that
    // would test a different moment. After 500 rounds of 10 ms, about 5 seconds, it cancels
    // anyway, so the test ends even if the refresh never shows up.
    for (int i = 0; i < 500 && !testing::Matches(testing::Contains(update()))(calls()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    control.cancel(std::chrono::milliseconds(100));
  });
  ToolOutcome out;
  {
    // The call takes no control as an argument; this scope is what ties the two together, and it
    // has to be open before the call and stay open until it returns.
    CallControlScope scope(&control);
    out = call({{"package", "htop"}, {"dry_run", "false"}});
  }
  // The thread uses the control and the fixture by reference, so it has to end before they go
  // away, and destroying a thread that was not joined would terminate the whole program.
  cancel.join();
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.message, "Installation cancelled before it began: nothing was installed");
  EXPECT_FALSE(control.hostChangeBegun());
  EXPECT_THAT(calls(), testing::Not(testing::Contains(install("htop"))));
}

TEST_F(InstallPackageTest, FailedDryRuns) {
  // This failure matches none of the texts the tool knows, so it leads to the general "apt-get
  // error" with the exit status. The plan is named by its path without an extension; the fake
  // finds the output and the status beside each other.
  dir.write("generic.out", "Reading package lists...\nE: Could not open lock file - open (13: Permission denied)\n");
  dir.write("generic.status", "100");
  struct Case {
    std::string plan, package, status, reason;
  };
  const Case cases[] = {
      {fixture("apt/not-found"), "luma-no-such-package", "package_not_found",
       "Package 'luma-no-such-package' not found in repositories"},
      {fixture("apt/python-no-candidate"), "python", "no_installation_candidate",
       "Package has no installation candidate"},
      {fixture("apt/curl-conflict-broken"), "libcurl4-gnutls-dev", "dependency_error",
       "Package has unmet or broken dependencies"},
      {dir.path() + "/generic", "htop", "error", "apt-get error: exit status 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    options.env.push_back("LUMA_FAKE_APT_PLAN=" + c.plan);
    ToolOutcome out = call({{"package", c.package}});  // a failed analysis is still a successful dry run
    options.env.pop_back();
    ASSERT_TRUE(out.ok) << out.message;
    const json::object& data = out.data.as_object();
    EXPECT_EQ(data.at("status"), json::value(c.status));
    EXPECT_EQ(data.at("safe_to_install"), json::value(false));
    EXPECT_EQ(data.at("denial_reasons"), json::value(json::array{json::value(c.reason)}));
    EXPECT_EQ(data.at("would_install"), json::value(json::array{}));
    EXPECT_FALSE(data.contains("install_command"));
  }
  // The failure texts are found in the combined output whichever stream carried them.
  EXPECT_EQ(toString(classifyDryRunFailure("x", "E: Unable to locate package x", "exit status 100").Status),
            "package_not_found");
  // With no output to classify, the text of the process error goes into the reason unchanged.
  EXPECT_EQ(classifyDryRunFailure("x", "", "signal: killed").DenialReasons, Names{"apt-get error: signal: killed"});
}

TEST_F(InstallPackageTest, RefreshAndDryRunShareOneDeadline) {
  dir.write("apt-get.update.sleep", "10");
  // The refresh would sleep 10 seconds and uses up the whole 300 ms. If the dry run had a time
  // limit of its own, it would still be started after the refresh was cut off, and the log would
  // hold a second call.
  options.dryRunTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  PackageInstallResult r = analyzeAptDryRun("htop", options);
  // Far below the 10 seconds of sleep, but well above 300 ms, so a slow machine does not fail the
  // test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(toString(r.Status), "error");
  EXPECT_EQ(r.DenialReasons, Names{"apt-get error: context deadline exceeded"});
  EXPECT_THAT(calls(), ElementsAre(update()));  // the dry run never started
}

TEST_F(InstallPackageTest, DryRunReadingAndCalls) {
  struct Case {
    std::string label;
    json::object arguments;
    // Whether the installation is expected to be carried out after the analysis.
    bool real;
  };
  // Only a text value is read. Anything else, JSON false, null and 0 included, counts as absent
  // and leaves the default, a dry run. A text means a dry run if it is exactly "true", so "TRUE"
  // and the empty text both lead to a real installation.
  const Case cases[] = {
      {"absent", {{"package", "htop"}}, false},
      {"text true", {{"package", "htop"}, {"dry_run", "true"}}, false},
      {"JSON false", {{"package", "htop"}, {"dry_run", false}}, false},
      {"JSON null", {{"package", "htop"}, {"dry_run", nullptr}}, false},
      {"number", {{"package", "htop"}, {"dry_run", 0}}, false},
      {"text false", {{"package", "htop"}, {"dry_run", "false"}}, true},
      {"text no", {{"package", "htop"}, {"dry_run", "no"}}, true},
      {"text TRUE", {{"package", "htop"}, {"dry_run", "TRUE"}}, true},
      {"empty text", {{"package", "htop"}, {"dry_run", ""}}, true},
  };
  usePlan("htop-new");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink(log.c_str());
    ToolOutcome out = call(c.arguments);
    ASSERT_TRUE(out.ok) << out.message;
    // A real installation goes through the same refresh and dry run first and adds one call at the
    // end. The whole list is compared, so an extra or missing call fails as well.
    std::vector<FakeCall> want = {which(), update(), dryRun("htop")};
    if (c.real) want.push_back(install("htop"));
    EXPECT_EQ(calls(), want);
    EXPECT_EQ(out.data.as_object().at("status"), json::value(c.real ? "installed" : "safe"));
  }
}

TEST_F(InstallPackageTest, DryRunReportsTheAnalysis) {
  usePlan("htop-new");
  ToolOutcome out = call({{"package", "htop"}});
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.message, "");
  // The recorded output is analysed directly and compared with the tool's reply, so the tool may
  // neither add to the analysis nor change it. Comparing the written text covers the order of the
  // keys too.
  EXPECT_EQ(json::writeTrusted(out.data),
            json::writeTrusted(toJSON(analyzeDryRunPlan("htop", test::readFile(fixture("apt/htop-new.out"))))));
  EXPECT_EQ(out.data.as_object().at("install_command"), json::value("apt-get install -y htop"));
}

TEST_F(InstallPackageTest, RefusedPlan) {
  usePlan("appstream-upgrade");
  // A dry run succeeds when the analysis could be made, even if its verdict is "denied". The same
  // plan becomes a failure once a real installation is asked for.
  ToolOutcome dry = call({{"package", "appstream"}});
  ASSERT_TRUE(dry.ok);
  EXPECT_EQ(dry.data.as_object().at("status"), json::value("denied"));
  EXPECT_EQ(dry.data.as_object().at("safe_to_install"), json::value(false));

  ::unlink(log.c_str());
  ToolOutcome real = call({{"package", "appstream"}, {"dry_run", "false"}});
  EXPECT_FALSE(real.ok);
  // The outer brackets enclose the list of reasons, the inner ones the package names within a
  // single reason.
  EXPECT_EQ(real.message, "Installation denied: [Installation would upgrade 1 other package(s): [libappstream4]]");
  // The refusal has to carry the complete analysis, so the client learns the same from it as from
  // the dry run.
  EXPECT_EQ(real.data, dry.data);
  EXPECT_THAT(calls(), ElementsAre(which(), update(), dryRun("appstream")));  // nothing installed

  // The client sees the refusal and the analysis in one error envelope.
  MethodOutcome wrapped = wrapToolOutcome(ToolStyle::EnvelopeWithFailureData, real);
  // This throws if the outcome holds something other than a JSON value, which fails the test: a
  // tool's failure has to travel as a result marked isError. The envelope is a reference into the
  // wrapped outcome, which has to outlive it.
  const json::object& envelope = std::get<json::value>(wrapped).as_object();
  EXPECT_EQ(envelope.at("isError"), json::value(true));
  EXPECT_EQ(envelope.at("structuredContent"), real.data);
  EXPECT_EQ(envelope.at("content").as_array().at(0).as_object().at("text"), json::value(real.message));

  // This adds a second plan setting behind the first; the test depends on the later one taking
  // effect.
  usePlan("gzip-already-installed");
  ToolOutcome installed = call({{"package", "gzip"}, {"dry_run", "false"}});
  EXPECT_EQ(installed.message, "Installation denied: [Package is already installed]");
  EXPECT_EQ(installed.data.as_object().at("status"), json::value("already_installed"));
}

// A plan recorded from apt-get for "htop+": the pattern selects htop, a plan that looks safe.
TEST_F(InstallPackageTest, APatternIsRefusedBeforeAnythingIsInstalled) {
  // The name check lets "htop+" through, since plus signs are legal in names such as libstdc++6.
  // Just the plan reveals the pattern, because its Inst line names htop and not "htop+".
  usePlan("htop-regex");
  // Unlike a denied plan, this is an error in a dry run too: the analysis describes a package
  // other than the one asked for.
  for (const char* mode : {"true", "false"}) {
    ::unlink(log.c_str());
    ToolOutcome out = call({{"package", "htop+"}, {"dry_run", mode}});
    EXPECT_FALSE(out.ok) << mode;
    EXPECT_EQ(out.message, R"(package "htop+" is not an exact package name)");
    EXPECT_THAT(calls(), ElementsAre(which(), update(), dryRun("htop+")));
  }
}

TEST_F(InstallPackageTest, RealInstallation) {
  usePlan("htop-new");
  ToolOutcome ok = call({{"package", "htop"}, {"dry_run", "false"}});
  ASSERT_TRUE(ok.ok) << ok.message;
  const json::object& data = ok.data.as_object();
  EXPECT_EQ(data.at("status"), json::value("installed"));
  EXPECT_EQ(data.at("installed"), json::value(true));
  EXPECT_EQ(data.at("install_command"), json::value("apt-get install -y htop"));  // without --no-upgrade
  EXPECT_THAT(std::string(data.at("install_output").as_string()), testing::HasSubstr("Setting up htop (1.0-1) ...\n"));
  // The last call has to be the strict install command, after the analysis.
  EXPECT_EQ(calls().back(), install("htop"));

  // These files steer the real install alone. The dry run before it still follows the recorded
  // plan, which is why safe_to_install stays true in the failed reply below.
  dir.write("apt-get.install.out", "Reading package lists...\n");
  dir.write("apt-get.install.err", "E: Could not get lock /var/lib/dpkg/lock-frontend\n");
  dir.write("apt-get.install.status", "100");
  ToolOutcome failed = call({{"package", "htop"}, {"dry_run", "false"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.message, "Installation failed: exit status 100");
  // A failed installation keeps the analysis and replaces the status and the output, so the client
  // can see that the plan was fine and the execution was not.
  const json::object& fdata = failed.data.as_object();
  EXPECT_EQ(fdata.at("status"), json::value("install_failed"));
  EXPECT_EQ(fdata.at("installed"), json::value(false));
  EXPECT_EQ(fdata.at("safe_to_install"), json::value(true));
  EXPECT_EQ(fdata.at("install_output"),
            json::value("Reading package lists...\nE: Could not get lock /var/lib/dpkg/lock-frontend\n"));

  dir.write("apt-get.install.sleep", "10");
  // Applies to the install step, while the analysis before it keeps its own time limit. An install
  // that overruns is reported as "signal: killed", not as the "context deadline exceeded" of an
  // analysis that ran out of time.
  options.installTimeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  ToolOutcome killed = call({{"package", "htop"}, {"dry_run", "false"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(killed.message, "Installation failed: signal: killed");
  EXPECT_EQ(killed.data.as_object().at("status"), json::value("install_failed"));
  EXPECT_FALSE(killed.data.as_object().contains("install_output"));  // killed before printing
}

// Pins the order of the checks through the calls they leave behind: a missing or malformed name
// fails before any process runs, the search for apt-get comes next, and the block table is asked
// after it. No refusal here gets as far as refreshing the package lists.
TEST_F(InstallPackageTest, RefusedBeforeAnyAnalysis) {
  const std::string blockedTail = ". This package cannot be installed via MCP for safety reasons.";
  struct Case {
    json::object arguments;
    std::string message;
    std::vector<FakeCall> calls;
  };
  // A package given as a number counts as missing. The doubled "invalid package name" is expected:
  // the tool puts its own prefix before the validator's message, which for some errors starts with
  // the same words.
  const std::vector<Case> cases = {
      {{}, "Package name is required", {}},
      {{{"package", ""}}, "Package name is required", {}},
      {{{"package", 7}}, "Package name is required", {}},
      {{{"package", "a..b"}}, "Invalid package name: invalid package name: contains '..'", {}},
      {{{"package", std::string(129, 'x')}}, "Invalid package name: package name too long (max 128 characters)", {}},
      {{{"package", "-oDebug::x=1"}}, "Invalid package name: " + formatMessage(), {}},
      {{{"package", "LIBC6"}},
       "Package 'LIBC6' is blocked: Core C library - upgrades can break everything" + blockedTail,
       {which()}},
      {{{"package", "sudo:amd64"}, {"dry_run", "false"}},
       "Package 'sudo:amd64' is blocked: Privilege escalation package" + blockedTail,
       {which()}},
      {{{"package", "linux-headers-generic"}},
       "Package 'linux-headers-generic' is blocked: Kernel header packages can break the system" + blockedTail,
       {which()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ::unlink(log.c_str());
    ToolOutcome out = call(c.arguments);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, c.message);
    // Nothing was analysed, so there is no data, in contrast to a denied plan.
    EXPECT_TRUE(out.data.is_null());
    EXPECT_EQ(calls(), c.calls);
  }
  // libssl3 is not blocked: it reaches the analysis.
  ::unlink(log.c_str());
  EXPECT_TRUE(call({{"package", "libssl3"}}).ok);
  EXPECT_EQ(calls().back(), dryRun("libssl3"));
}

TEST_F(InstallPackageTest, NoAptGet) {
  const std::string message =
      "apt-get is not available on this system. This tool only supports Debian/Ubuntu-based systems.";
  // `which` answers no.
  dir.write("which.apt-get.status", "1");
  ToolOutcome out = call({{"package", "htop"}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.message, message);
  // The refusal comes right after the search, before the block table or apt-get is used.
  EXPECT_EQ(calls(), std::vector<FakeCall>{which()});

  // A PATH without apt-get, looked up by the host's own which; and one without which at all.
  TempDir bare;
  // Looked up in the PATH of the test process, not in the fixture's; if the host has no which, the
  // first half of this check is left out.
  std::string hostWhich = process::lookPath("which").ok() ? *process::lookPath("which") : "";
  if (!hostWhich.empty()) {
    // The link makes which the one program in the directory, so it can run and has to answer that
    // apt-get is not there.
    ASSERT_EQ(::symlink(hostWhich.c_str(), (bare.path() + "/which").c_str()), 0);
    EXPECT_FALSE(isAptAvailable({.env = {"PATH=" + bare.path()}}));
    ::unlink((bare.path() + "/which").c_str());
  }
  // With the link removed, which itself cannot be found. That has to count as "no apt-get" and
  // give the same message, not an error of its own.
  PackageToolOptions nothing{.env = {"PATH=" + bare.path()}};
  EXPECT_FALSE(isAptAvailable(nothing));
  EXPECT_EQ(handleInstallPackage({{"package", "htop"}}, nothing).message, message);
}

TEST(InstallPackageCatalogTest, RegisteredWithFailureData) {
  const ToolDeclaration* tool = findTool("install_package");
  // An assertion that ends the test, because the pointer is used right below.
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->style, ToolStyle::EnvelopeWithFailureData);
  // A failure without analysis data carries no structured content.
  Config config;
  DeployJobManager jobs;
  // Goes through the handler stored in the catalog, so the registration is tested along with the
  // tool. The empty name fails before any process is started, so no fakes are needed.
  ToolOutcome out = tool->handler(ToolContext{config, jobs}, {{"package", ""}});
  EXPECT_EQ(out.message, "Package name is required");
  MethodOutcome wrapped = wrapToolOutcome(tool->style, out);
  const json::object& envelope = std::get<json::value>(wrapped).as_object();
  EXPECT_EQ(envelope.at("isError"), json::value(true));
  // The style allows data with a failure, but here the data is null, and the key has to be left
  // out rather than written as null.
  EXPECT_FALSE(envelope.contains("structuredContent"));
}

// The machine's own apt-get: refreshes the lists and simulates, as the service does.
TEST(PackagesRealAptTest, DryRunsAgainstTheHostPackageManager) {
  // This test depends on the host, so a missing condition skips it instead of failing it.
  if (!process::lookPath("apt-get").ok()) GTEST_SKIP() << "apt-get is not on PATH: not a Debian-like host";
  if (::geteuid() != 0) GTEST_SKIP() << "not root: apt-get cannot refresh the package lists";

  // A small package with no dependencies beyond the C library, not installed here.
  std::string candidate;
  for (const char* name : {"hello", "sl", "figlet"}) {
    process::RunResult status = process::run({"dpkg-query", "-W", "-f=${Status}", name}, process::deadlineAfter(5s));
    // A package that was removed but left its configuration files, or one that dpkg does not know,
    // prints something else and is therefore a usable candidate. The first such name is taken.
    if (status.output.find("install ok installed") == std::string::npos) {
      candidate = name;
      break;
    }
  }
  if (candidate.empty()) GTEST_SKIP() << "hello, sl and figlet are all installed: no package to simulate";

  // No options are passed, so the tool runs in the host's own environment, and without dry_run it
  // simulates and installs nothing.
  ToolOutcome safe = handleInstallPackage({{"package", candidate}});
  ASSERT_TRUE(safe.ok) << safe.message;
  const json::object& data = safe.data.as_object();
  EXPECT_EQ(data.at("status"), json::value("safe")) << json::writeIndentedTrusted(safe.data);
  EXPECT_EQ(data.at("would_install"), json::value(json::array{json::value(candidate)}));
  EXPECT_EQ(data.at("would_upgrade"), json::value(json::array{}));
  // Exactly one new package: this holds because the candidates bring no further dependencies with
  // them.
  EXPECT_EQ(data.at("new_packages"), json::value(1));
  EXPECT_EQ(data.at("install_command"), json::value("apt-get install -y " + candidate));
  EXPECT_EQ(data.at("installed"), json::value(false));

  // The name is well formed, so it passes the name check and the answer has to come from apt-get
  // itself. Not finding it is still a successful dry run.
  ToolOutcome bogus = handleInstallPackage({{"package", "luma-no-such-package-7f3a"}});
  ASSERT_TRUE(bogus.ok) << bogus.message;
  EXPECT_EQ(bogus.data.as_object().at("status"), json::value("package_not_found"))
      << json::writeIndentedTrusted(bogus.data);

  // Asks for a real installation, yet leaves the host unchanged, because the block table refuses
  // coreutils before apt-get is started.
  ToolOutcome essential = handleInstallPackage({{"package", "coreutils"}, {"dry_run", "false"}});
  EXPECT_FALSE(essential.ok);
  EXPECT_EQ(essential.message,
            "Package 'coreutils' is blocked: Core utilities. This package cannot be installed via MCP for "
            "safety reasons.");
}

}  // namespace
}  // namespace luma
