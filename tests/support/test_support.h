// Helpers shared by the tests: temporary folders and files, log capture.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace luma::test {

// A fresh directory under $TMPDIR (or /tmp) that is removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to path()/name (creating parent folders) and returns the full path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string readFile(const std::string& path);

// Path of a file under tests/fixtures.
std::string fixture(const std::string& relative);

// One call of a fake host program from tests/fixtures/bin, as recorded in $LUMA_FAKE_LOG.
struct FakeCall {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const FakeCall&) const = default;
};
std::ostream& operator<<(std::ostream& out, const FakeCall& call);

// The calls recorded in `logPath`, in order; none when the file does not exist.
std::vector<FakeCall> readFakeCalls(const std::string& logPath);

}  // namespace luma::test

namespace luma::test {

// Captures every log line (without prefix) while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& line) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Sets an environment variable for the life of the object, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace luma::test
