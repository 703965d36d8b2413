// The fake `docker` of tests/fixtures/bin first on PATH, with its own folder of canned replies
// and its own call log, for the life of the object. Set it up before any thread runs docker.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace luma::test {

class FakeDocker {
 public:
  FakeDocker()
      : path_("PATH", fixture("bin") + ":" + currentPath()),
        log_("LUMA_FAKE_LOG", dir_.path() + "/calls.log"),
        replies_("LUMA_FAKE_DIR", dir_.path()),
        down_("LUMA_FAKE_DOCKER_DOWN", "0") {}

  // Canned reply file docker.NAME, e.g. reply("ps.out", "...") or reply("inspect_web.status", "1").
  void reply(const std::string& name, const std::string& content) const { dir_.write("docker." + name, content); }
  // Every later docker command fails as without a daemon.
  void stopEngine() const { dir_.write("docker.down", ""); }

  std::vector<FakeCall> calls() const { return readFakeCalls(dir_.path() + "/calls.log"); }
  // The argument lists of the calls, without the program name.
  std::vector<std::vector<std::string>> argLists() const {
    std::vector<std::vector<std::string>> lists;
    for (const FakeCall& c : calls()) lists.push_back(c.args);
    return lists;
  }

 private:
  static std::string currentPath() {
    const char* path = std::getenv("PATH");
    return path ? path : "/usr/bin:/bin";
  }

  TempDir dir_;
  ScopedEnv path_;
  ScopedEnv log_;
  ScopedEnv replies_;
  ScopedEnv down_;
};

}  // namespace luma::test
