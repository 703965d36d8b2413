// The release version is set once, in CMakeLists.txt; the build info and the manual page are
// generated from it. The texts that must name it by hand (the package changelog, the package file
// names and sample outputs of the README and the pages of docs/) are checked against the build here.
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/build_info.h"
#include "support/test_support.h"

namespace luma {
namespace {

// Every first capture of `pattern` in `text`.
std::vector<std::string> captures(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    found.push_back((*it)[1].str());
  return found;
}

TEST(VersionTest, HandWrittenTextsNameTheBuildVersion) {
  const std::string version = build::version;
  ASSERT_FALSE(version.empty());

  // The newest changelog entry is the first line: "luma (VERSION) unstable; urgency=...".
  std::string changelog = test::readFile(LUMA_SOURCE_DIR "/packaging/debian/changelog");
  EXPECT_EQ(captures(changelog.substr(0, changelog.find('\n')), R"(^luma \(([^)]+)\))"),
            std::vector<std::string>{version});

  // The manual page as installed: its title line names the version.
  std::string manual = test::readFile(LUMA_BUILD_DIR "/packaging/luma.8");
  EXPECT_EQ(captures(manual.substr(0, manual.find('\n')), R"re(^\.TH LUMA 8 "[^"]*" "luma ([^"]+)")re"),
            std::vector<std::string>{version});

  // The README, CONTRIBUTING.md and docs/: package file names, and the release version in the
  // sample heartbeat (indented JSON) and health reply. The MCP handshake's own "version" members
  // are not the release's.
  std::vector<std::filesystem::path> pages = {LUMA_SOURCE_DIR "/README.md", LUMA_SOURCE_DIR "/CONTRIBUTING.md"};
  for (const auto& entry : std::filesystem::directory_iterator(LUMA_SOURCE_DIR "/docs"))
    if (entry.path().extension() == ".md") pages.push_back(entry.path());
  std::vector<std::string> named;
  for (const std::filesystem::path& page : pages) {
    std::string text = test::readFile(page.string());
    for (const char* pattern : {R"(luma_([^_\s]+)_[a-z0-9]+\.deb)", R"re(\n\s*"version": "([^"]*)")re",
                                R"re("status":"healthy","version":"([^"]*)")re"}) {
      for (const std::string& v : captures(text, pattern)) {
        named.push_back(v);
        EXPECT_EQ(v, version) << page.filename() << " names version " << v;
      }
    }
  }
  EXPECT_FALSE(named.empty()) << "neither the README nor docs/ names a package file";
}

}  // namespace
}  // namespace luma
