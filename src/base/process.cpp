#include "base/process.h"

#include <cerrno>
#include <cctype>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/format.h"
#include "base/process_groups.h"

extern char** environ;

namespace luma::process {
namespace {

using std::chrono::steady_clock;

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closed once; close() is not retried on EINTR because Linux frees the descriptor anyway.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errnoError("pipe2", errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// One captured stream: its read end and what was kept of it.
struct Stream {
  Fd fd;
  std::string text;
  bool truncated = false;
};

void keep(Stream& s, const char* data, std::size_t n, std::size_t cap) {
  if (s.truncated) return;
  std::size_t room = cap - s.text.size();
  if (n > room) {
    s.text.append(data, room);
    s.truncated = true;
    return;
  }
  s.text.append(data, n);
}

constexpr std::size_t kReadChunk = 64 * 1024;

// Reads once from a readable stream; closes it at end of file or on a read error.
void readOnce(Stream& s, std::size_t cap) {
  char buf[kReadChunk];
  ssize_t n = ::read(s.fd.get(), buf, sizeof buf);
  if (n > 0) {
    keep(s, buf, static_cast<std::size_t>(n), cap);
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    s.fd.reset();
  }
}

// Takes what is already in the pipe without waiting for more. Bounded, so that a writer that
// escaped the killed group cannot keep us here.
void drain(Stream& s, std::size_t cap) {
  if (!s.fd.valid()) return;
  int flags = ::fcntl(s.fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(s.fd.get(), F_SETFL, flags | O_NONBLOCK);
  for (int i = 0; i < 64 && s.fd.valid(); ++i) {
    char buf[kReadChunk];
    ssize_t n = ::read(s.fd.get(), buf, sizeof buf);
    if (n > 0) {
      keep(s, buf, static_cast<std::size_t>(n), cap);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  s.fd.reset();
}

std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = 1024 * 1024;
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes != 0 && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string finish(Stream& s, std::size_t cap) {
  if (s.truncated) s.text += "\n[output truncated after " + sizeText(cap) + "]";
  return std::move(s.text);
}

// The lower-case system text of an errno value ("permission denied").
std::string errnoText(int errnum) {
  char buf[256];
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Why `path` cannot be run, or nothing when it is an executable file.
std::optional<std::string> notExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "stat " + path + ": " + errnoText(errno);
  if (S_ISDIR(st.st_mode)) return errnoText(EISDIR);
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return std::nullopt;
  int err = errno;
  if (err != ENOSYS && err != EPERM) return errnoText(err);
  if (st.st_mode & 0111) return std::nullopt;
  return errnoText(EACCES);
}

// The service's environment with the overrides applied.
std::vector<std::string> buildEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const std::string& entry : overrides) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool replaced = false;
    for (std::string& existing : env) {
      if (existing.size() > name.size() && existing.compare(0, name.size(), name) == 0 &&
          existing[name.size()] == '=') {
        existing = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(entry);
  }
  return env;
}

std::string_view pathOf(const std::vector<std::string>& env) {
  for (const std::string& entry : env) {
    if (entry.rfind("PATH=", 0) == 0) return std::string_view(entry).substr(5);
  }
  return {};
}

bool hasNul(const std::vector<std::string>& items) {
  for (const std::string& s : items) {
    if (s.find('\0') != std::string::npos) return true;
  }
  return false;
}

std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (std::string& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

// A descriptor that becomes readable when the process ends (without reaping it), or an invalid
// one on kernels without pidfd_open; the caller then checks with waitid(WNOWAIT).
Fd openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return Fd(static_cast<int>(fd));
#else
  (void)pid;
#endif
  return Fd();
}

bool hasEnded(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;  // ECHILD: nothing left to wait for
  }
  return info.si_pid == pid;
}

// The program has not been reaped yet, so its pid still names its group and no other process.
// It is also signalled directly in case it moved itself to another group.
void killGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

int pollTimeoutMs(steady_clock::duration left) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  if (ms < 0) return 0;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

Error statusError(int status) {
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error(text);
  }
  return Error("exit status " + std::to_string(WEXITSTATUS(status)));
}

}  // namespace

Deadline deadlineAfter(steady_clock::duration timeout) { return steady_clock::now() + timeout; }

std::string signalName(int signal) {
  static constexpr const char* kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  constexpr int kCount = static_cast<int>(sizeof kNames / sizeof kNames[0]);
  if (signal > 0 && signal < kCount) return kNames[signal];
  return "signal " + std::to_string(signal);
}

Result<std::string> lookPath(std::string_view name, std::string_view pathList) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (auto why = notExecutable(file)) return Error("exec: " + quote(name) + ": " + *why);
    return file;
  }
  while (!pathList.empty()) {
    std::size_t colon = pathList.find(':');
    std::string dir(pathList.substr(0, colon));
    pathList = colon == std::string_view::npos ? std::string_view() : pathList.substr(colon + 1);
    if (dir.empty()) dir = ".";
    std::string candidate = dir.back() == '/' ? dir + file : dir + "/" + file;
    if (notExecutable(candidate)) continue;
    if (candidate[0] != '/') {
      return Error("exec: " + quote(name) + ": cannot run executable found relative to current directory");
    }
    return candidate;
  }
  return Error("exec: " + quote(name) + ": executable file not found in $PATH");
}

Result<std::string> lookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  return lookPath(name, path ? std::string_view(path) : std::string_view());
}

RunResult run(const std::vector<std::string>& argv, Deadline deadline, const Options& options) {
  RunResult result;
  if (argv.empty()) {
    result.error = Error("exec: no command");
    return result;
  }
  if (steady_clock::now() >= deadline) {
    result.timedOut = true;
    result.error = Error("context deadline exceeded");
    return result;
  }

  std::vector<std::string> env = buildEnvironment(options.env);
  std::string path = argv[0];
  if (path.find('/') == std::string::npos) {
    Result<std::string> found = lookPath(path, pathOf(env));
    if (!found) {
      result.error = found.error();
      return result;
    }
    path = std::move(found.value());
  }
  std::vector<std::string> args = argv;
  if (hasNul(args) || hasNul(env) || path.find('\0') != std::string::npos) {
    result.error = errnoError("fork/exec " + path, EINVAL);
    return result;
  }

  // Descriptors: standard input and every discarded stream read from / write to /dev/null.
  Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull.valid()) {
    result.error = errnoError("open /dev/null", errno);
    return result;
  }
  Stream out, err;
  Fd outWrite, errWrite;
  if (options.capture != Capture::None) {
    Result<Pipe> p = makePipe();
    if (!p) {
      result.error = p.error();
      return result;
    }
    out.fd = std::move(p->read);
    outWrite = std::move(p->write);
  }
  if (options.capture == Capture::Separate) {
    Result<Pipe> p = makePipe();
    if (!p) {
      result.error = p.error();
      return result;
    }
    err.fd = std::move(p->read);
    errWrite = std::move(p->write);
  }
  int childOut = outWrite.valid() ? outWrite.get() : devNull.get();
  int childErr = options.capture == Capture::Combined ? outWrite.get()
                 : errWrite.valid()                   ? errWrite.get()
                                                      : devNull.get();

  FileActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) {
    result.error = errnoError("fork/exec " + path, ENOMEM);
    return result;
  }
  ::posix_spawn_file_actions_adddup2(actions.get(), devNull.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), childOut, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), childErr, STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Our own descriptors are all close-on-exec; this also covers those that libraries open
  // without the flag.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
#endif
  // Own process group (so the deadline can kill the whole tree), no blocked signals, and default
  // dispositions: the service may block or ignore signals (SIGPIPE, SIGTERM) that the program
  // must see as usual.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setflags(attributes.get(),
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(attributes.get(), 0);
  ::posix_spawnattr_setsigmask(attributes.get(), &none);
  ::posix_spawnattr_setsigdefault(attributes.get(), &all);

  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argp.data(), envp.data());
  outWrite.reset();
  errWrite.reset();
  devNull.reset();
  if (rc != 0) {
    result.error = errnoError("fork/exec " + path, rc);
    return result;
  }
  result.pid = pid;
  trackGroup(pid);

  Fd pidFd = openPidFd(pid);
  bool ended = false;
  Stream* streams[] = {&out, &err};
  for (;;) {
    if (!ended && !pidFd.valid()) ended = hasEnded(pid);
    if (ended && !out.fd.valid() && !err.fd.valid()) break;
    auto now = steady_clock::now();
    if (now >= deadline) {
      result.timedOut = true;
      break;
    }
    int timeoutMs = pollTimeoutMs(deadline - now);
    if (!ended && !pidFd.valid()) timeoutMs = std::min(timeoutMs, 10);

    pollfd fds[3];
    Stream* owners[3] = {nullptr, nullptr, nullptr};
    nfds_t count = 0;
    for (Stream* s : streams) {
      if (!s->fd.valid()) continue;
      owners[count] = s;
      fds[count++] = pollfd{s->fd.get(), POLLIN, 0};
    }
    if (!ended && pidFd.valid()) fds[count++] = pollfd{pidFd.get(), POLLIN, 0};

    int ready = ::poll(fds, count, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      result.error = errnoError("poll", errno);
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (owners[i]) {
        readOnce(*owners[i], options.outputCap);
      } else {
        ended = true;
      }
    }
  }

  if (result.timedOut || result.error) {
    killGroup(pid);
    drain(out, options.outputCap);
    drain(err, options.outputCap);
  }
  pidFd.reset();
  untrackGroup(pid);

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);

  result.output = finish(out, options.outputCap);
  result.errorOutput = finish(err, options.outputCap);
  if (waited < 0) {
    result.ending = Ending::Exited;
    if (!result.error) result.error = errnoError("wait", errno);
    return result;
  }
  if (WIFSIGNALED(status)) {
    result.ending = Ending::Signaled;
    result.signal = WTERMSIG(status);
  } else {
    result.ending = Ending::Exited;
    result.exitCode = WEXITSTATUS(status);
  }
  if (result.error) return result;  // a poll failure: the program was killed for it
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (result.timedOut) result.error = Error("context deadline exceeded");
  } else {
    result.error = statusError(status);
  }
  return result;
}

}  // namespace luma::process
