/*
 * Gives tests scoped control over their surroundings: a temporary folder, an environment variable
 * and the log sink are each taken over in a constructor and given back in the destructor. Beside
 * these stand whole-file reading and a parser for the call log of the fake programs. Nested
 * ScopedEnv objects for one variable must end in reverse order, as each puts back the value it
 * found.
 */
#include "support/test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace luma::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so templ then holds the
  // real name.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/luma-test-XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
  return p.string();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string fixture(const std::string& relative) { return std::string(LUMA_FIXTURES_DIR) + "/" + relative; }

std::ostream& operator<<(std::ostream& out, const FakeCall& call) {
  out << call.program;
  // Brackets show where each argument ends, so an empty one prints as [].
  for (const std::string& arg : call.args) out << " [" << arg << "]";
  return out;
}

// Each record: program NUL, argument count NUL, then every argument followed by NUL.
std::vector<FakeCall> readFakeCalls(const std::string& logPath) {
  // A missing file reads as an empty string, which gives no calls.
  std::string log = readFile(logPath);
  std::size_t pos = 0;
  auto field = [&]() -> std::string {
    std::size_t end = log.find('\0', pos);
    // Every field must end in NUL, so a record cut short throws instead of giving a partial call.
    if (end == std::string::npos) throw std::runtime_error("truncated fake log " + logPath);
    std::string text = log.substr(pos, end - pos);
    pos = end + 1;
    return text;
  };
  std::vector<FakeCall> calls;
  while (pos < log.size()) {
    FakeCall call;
    call.program = field();
    int count = std::stoi(field());
    for (int i = 0; i < count; ++i) call.args.push_back(field());
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace luma::test

#include <algorithm>
#include <mutex>

#include "base/log.h"

namespace luma::test {

struct LogCapture::State {
  std::mutex mu;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  // The sink holds its own reference to the state, which therefore lives as long as the sink does.
  log::setSinkForTesting([state = state_](std::string_view line) {
    std::lock_guard lock(state->mu);
    state->lines.emplace_back(line);
  });
}

LogCapture::~LogCapture() { log::setSinkForTesting(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

bool LogCapture::contains(const std::string& line) const {
  auto all = lines();
  // Matches a whole line, not part of one.
  return std::find(all.begin(), all.end(), line) != all.end();
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    // Tells a variable that was set but empty from one that was not set.
    had_ = true;
    old_ = old;
  }
  setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

}  // namespace luma::test
