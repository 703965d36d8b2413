/*
 * Runs the command-line parser over a table of argument lists and compares everything a caller can
 * observe afterwards. Each list goes through parse(), which sets up a new FlagSet with one string
 * and one boolean flag, so no state passes from case to case. The usage text is checked separately
 * on the same two flags.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace luma {
namespace {

// A snapshot of the results that does not depend on the FlagSet they came from.
struct Parsed {
  FlagSet::Outcome outcome;
  std::string config;
  bool version;
  std::string error;
  std::vector<std::string> rest;
};

Parsed parse(std::vector<std::string> args) {
  FlagSet fs("luma");
  std::string* config = fs.stringFlag("config", "/etc/luma/config.yaml", "path to config.yaml");
  bool* version = fs.boolFlag("version", false, "print version and exit");
  auto outcome = fs.parse(args);
  // The flag pointers hold the defaults until fs.parse() has run, so they are read only here, and
  // copied while fs still exists.
  return {outcome, *config, *version, fs.errorMessage(), fs.rest()};
}

TEST(FlagsTest, ParsesLikeTheConventionalFlagPackage) {
  using O = FlagSet::Outcome;
  // Parsing stops at the first argument that is not a flag: "serve" and a lone "-" stay in rest,
  // while "--" is dropped. A boolean takes a value only after "=", so "-version -config
  // /missing.yaml" sets both flags. The last setting of a flag wins, and "-config=" sets an empty
  // string instead of keeping the default.
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string config;
    bool version;
    std::string error;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, O::Parsed, "/etc/luma/config.yaml", false, "", {}},
      {{"-config", "/x.yaml"}, O::Parsed, "/x.yaml", false, "", {}},
      {{"--config=/y.yaml", "-version"}, O::Parsed, "/y.yaml", true, "", {}},
      {{"-version=false", "--version=T"}, O::Parsed, "/etc/luma/config.yaml", true, "", {}},
      {{"-version", "-config", "/missing.yaml"}, O::Parsed, "/missing.yaml", true, "", {}},
      {{"serve", "-version"}, O::Parsed, "/etc/luma/config.yaml", false, "", {"serve", "-version"}},
      {{"--", "-version"}, O::Parsed, "/etc/luma/config.yaml", false, "", {"-version"}},
      {{"-", "-version"}, O::Parsed, "/etc/luma/config.yaml", false, "", {"-", "-version"}},
      {{"-config=", "x"}, O::Parsed, "", false, "", {"x"}},
      {{"-h"}, O::Help, "/etc/luma/config.yaml", false, "", {}},
      {{"--help"}, O::Help, "/etc/luma/config.yaml", false, "", {}},
      {{"-nope"}, O::Error, "/etc/luma/config.yaml", false, "flag provided but not defined: -nope", {}},
      {{"-config"}, O::Error, "/etc/luma/config.yaml", false, "flag needs an argument: -config", {}},
      {{"-version=maybe"},
       O::Error,
       "/etc/luma/config.yaml",
       false,
       "invalid boolean value \"maybe\" for -version: parse error",
       {}},
      {{"---x"}, O::Error, "/etc/luma/config.yaml", false, "bad flag syntax: ---x", {}},
      {{"-=x"}, O::Error, "/etc/luma/config.yaml", false, "bad flag syntax: -=x", {}},
  };
  for (const auto& tc : cases) {
    std::string label;
    for (const auto& a : tc.args) label += a + " ";
    Parsed p = parse(tc.args);
    EXPECT_EQ(p.outcome, tc.outcome) << label;
    EXPECT_EQ(p.config, tc.config) << label;
    EXPECT_EQ(p.version, tc.version) << label;
    EXPECT_EQ(p.error, tc.error) << label;
    // What remains after help or an error is left unchecked, so the empty lists in those rows
    // promise nothing.
    if (tc.outcome == O::Parsed) {
      EXPECT_EQ(p.rest, tc.rest) << label;
    }
  }
}

// A string flag shows its type and its quoted default; a boolean that defaults to false shows
// neither.
TEST(FlagsTest, UsageText) {
  FlagSet fs("luma");
  fs.stringFlag("config", "/etc/luma/config.yaml", "path to config.yaml");
  fs.boolFlag("version", false, "print version and exit");
  EXPECT_EQ(fs.usage(),
            "Usage of luma:\n"
            "  -config string\n"
            "    \tpath to config.yaml (default \"/etc/luma/config.yaml\")\n"
            "  -version\n"
            "    \tprint version and exit\n");
}

}  // namespace
}  // namespace luma
