// A test's view of the host programs: a folder of per-test fake programs first on PATH, then the
// shared fakes of tests/fixtures/bin (docker, journalctl, ...), then (unless left out) the real
// PATH. The fakes record their calls in a log that calls() reads. Everything is restored when the
// object goes away; tests run one at a time in a process, so changing the environment is safe.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace luma::test {

class FakeHost {
 public:
  explicit FakeHost(bool withSystemPath = true)
      : path_("PATH", searchPath(withSystemPath)),
        log_("LUMA_FAKE_LOG", dir.path() + "/calls.log"),
        canned_("LUMA_FAKE_DIR", dir.path()) {}

  // Writes an executable shell script `name` into the first PATH folder.
  std::string addProgram(const std::string& name, const std::string& body) const {
    std::string path = dir.write("bin/" + name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Canned reply of a shared fake (see fake-lib.sh), e.g. reply("docker.system.status", "2").
  void reply(const std::string& file, const std::string& content) const { dir.write(file, content); }

  std::vector<FakeCall> calls() const { return readFakeCalls(dir.path() + "/calls.log"); }

  TempDir dir;

 private:
  std::string searchPath(bool withSystemPath) const {
    dir.write("bin/.keep", "");
    std::string path = dir.path() + "/bin:" + fixture("bin");
    const char* system = std::getenv("PATH");
    if (withSystemPath && system) path += std::string(":") + system;
    return path;
  }

  ScopedEnv path_;
  ScopedEnv log_;
  ScopedEnv canned_;
};

}  // namespace luma::test
