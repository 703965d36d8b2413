/*
 * Runs a program as a child process for tests and waits on it by polling. The constructor spawns
 * the program at once with its environment, stdin and stderr set up. A successful wait reaps it
 * and records that, which tells the destructor whether there is still a process to kill. The stop
 * check builds on both, sending SIGTERM and then judging the status that wait returns.
 */
#include "support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace luma::test {

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& stderrPath,
             const std::string& stdinText) {
  // Keyed by variable name so that an entry in env replaces the inherited one: PATH=/x leaves a
  // single PATH.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    vars[kv.substr(0, kv.find('='))] = kv;
  }
  for (const auto& kv : env) vars[kv.substr(0, kv.find('='))] = kv;
  std::vector<std::string> envStrings;
  for (auto& [k, kv] : vars) envStrings.push_back(kv);
  // These hold pointers into envStrings and argCopy, so neither may change before the spawn.
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& s : argCopy) args.push_back(s.data());
  args.push_back(nullptr);

  std::string stdinPath = "/dev/null";
  char tmpl[] = "/tmp/luma-stdin-XXXXXX";
  if (!stdinText.empty()) {
    int fd = mkstemp(tmpl);
    if (write(fd, stdinText.data(), stdinText.size()) < 0) throw std::runtime_error("write stdin");
    close(fd);
    stdinPath = tmpl;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdinPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The child's open descriptor keeps the text readable after the name is gone.
  if (!stdinText.empty()) unlink(tmpl);
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + strerror(rc));
}

Child::~Child() {
  // A reaped pid may already belong to another process, so it must not be killed.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Child::signal(int sig) const { kill(pid_, sig); }

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    // WNOHANG keeps the deadline in force; even a zero timeout checks once.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // A last try, for a condition that came true since the loop's test.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

::testing::AssertionResult stopsCleanly(Child& child, std::chrono::milliseconds timeout) {
  child.signal(SIGTERM);
  std::optional<int> status = child.wait(timeout);
  if (!status) return ::testing::AssertionFailure() << "still running " << timeout.count() << " ms after SIGTERM";
  // A program that leaves SIGTERM at its default action fails here; it must catch it and exit 0.
  if (!WIFEXITED(*status)) return ::testing::AssertionFailure() << "ended by signal " << WTERMSIG(*status);
  if (WEXITSTATUS(*status) != 0) return ::testing::AssertionFailure() << "exit status " << WEXITSTATUS(*status);
  return ::testing::AssertionSuccess();
}

}  // namespace luma::test
