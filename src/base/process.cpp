#include "base/process.h"

#include <algorithm>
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
#include "base/unique_fd.h"

extern char** environ;

namespace luma::process {
namespace {

using std::chrono::steady_clock;

struct Pipe {
  UniqueFD read;
  UniqueFD write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errnoError("pipe2", errno);
  return Pipe{UniqueFD(fds[0]), UniqueFD(fds[1])};
}

// One captured stream: its read end and what was kept of it.
struct Stream {
  UniqueFD fd;
  std::string text;
  bool truncated = false;
  bool keepTail = false;    // keep the last bytes rather than the first
  std::size_t dropped = 0;  // with keepTail: bytes dropped in front of `text`
  // Told of each line as it is read (Options::onOutputLine); `line` holds the unfinished one.
  const std::function<void(std::string_view)>* onLine = nullptr;
  std::string line;
};

// Longer lines are cut to this for the line observer (the captured text keeps them whole).
constexpr std::size_t kObservedLineBytes = 1024;

// Hands each finished line of the new bytes to the stream's observer.
void observeLines(Stream& s, const char* data, std::size_t n) {
  if (!s.onLine || !*s.onLine) return;
  for (std::size_t i = 0; i < n; ++i) {
    char c = data[i];
    if (c == '\n' || c == '\r') {
      if (!s.line.empty()) (*s.onLine)(s.line);
      s.line.clear();
    } else if (s.line.size() < kObservedLineBytes) {
      s.line.push_back(c);
    }
  }
}

// With keepTail: drops what lies before the last `cap` bytes.
void dropFront(Stream& s, std::size_t cap) {
  if (s.text.size() <= cap) return;
  std::size_t cut = s.text.size() - cap;
  s.text.erase(0, cut);
  s.dropped += cut;
}

constexpr std::size_t kReadChunk = 64 * 1024;
// Room kept behind a capped text for the note that says it was cut.
constexpr std::size_t kNoteRoom = 64;
// Past its first MiB a text gets room at once for the most it may hold: the pages it never fills
// are never touched, and a long output is not copied again at each doubling, which held the old
// and the new buffer at once (16 MiB resident for 8 MiB of output).
constexpr std::size_t kRoomForAllFrom = std::size_t{1} << 20;

void makeRoom(Stream& s, std::size_t n, std::size_t cap) {
  const std::size_t need = s.text.size() + n;
  if (need <= s.text.capacity() || need < kRoomForAllFrom) return;
  const std::size_t most = s.keepTail ? 2 * cap + kReadChunk : cap + kNoteRoom;
  s.text.reserve(std::max(need, most));
}

void keep(Stream& s, const char* data, std::size_t n, std::size_t cap) {
  makeRoom(s, n, cap);
  if (s.keepTail) {
    s.text.append(data, n);
    // Cut in batches, so that each byte is moved about once, at the cost of up to twice the cap.
    if (s.text.size() > 2 * cap) dropFront(s, cap);
    return;
  }
  if (s.truncated) return;
  std::size_t room = cap - s.text.size();
  if (n > room) {
    s.text.append(data, room);
    s.truncated = true;
    return;
  }
  s.text.append(data, n);
}

// Reads once from a readable stream; closes it at end of file or on a read error.
void readOnce(Stream& s, std::size_t cap) {
  char buf[kReadChunk];
  ssize_t n = ::read(s.fd.get(), buf, sizeof buf);
  if (n > 0) {
    keep(s, buf, static_cast<std::size_t>(n), cap);
    observeLines(s, buf, static_cast<std::size_t>(n));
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
  if (s.keepTail) dropFront(s, cap);
  if (s.truncated) s.text += "\n[output truncated after " + sizeText(cap) + "]";
  return std::move(s.text);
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
UniqueFD openPIDFD(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return UniqueFD(static_cast<int>(fd));
#else
  (void)pid;
#endif
  return UniqueFD();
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

// run() in five steps: prepare, spawn in a group, pump until the end or the deadline, reap,
// classify. Each step leaves nothing open behind it on failure.
namespace {

// What is started: the program's path after lookup, its arguments and its environment.
struct Prepared {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

// The environment with the overrides, the program looked up on that environment's PATH (a name
// with '/' is taken as it is), and no text with a NUL in it, which exec would silently cut.
Result<Prepared> prepare(const std::vector<std::string>& argv, const Options& options) {
  Prepared p;
  p.env = buildEnvironment(options.env);
  p.path = argv[0];
  if (p.path.find('/') == std::string::npos) {
    Result<std::string> found = lookPath(p.path, pathOf(p.env));
    if (!found) return found.error();
    p.path = std::move(found.value());
  }
  p.args = argv;
  if (hasNul(p.args) || hasNul(p.env) || p.path.find('\0') != std::string::npos)
    return errnoError("fork/exec " + p.path, EINVAL);
  return p;
}

// A started program: its pid, which is also its process-group id, and our read ends of the
// captured streams (closed for a stream that is not captured).
struct Child {
  pid_t pid = -1;
  Stream out;
  Stream err;
};

// Starts the program in a process group of its own, with standard input and every discarded
// stream on /dev/null, the captured ones on pipes, no blocked signals and default dispositions.
// Our copies of the child's ends are closed before this returns, so end of file on a pipe means
// that every writer has gone.
Result<Child> spawnInGroup(Prepared& p, Capture capture) {
  UniqueFD devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull.valid()) return errnoError("open /dev/null", errno);
  Child child;
  UniqueFD outWrite, errWrite;
  if (capture != Capture::None) {
    Result<Pipe> pipe = makePipe();
    if (!pipe) return pipe.error();
    child.out.fd = std::move(pipe->read);
    outWrite = std::move(pipe->write);
  }
  if (capture == Capture::Separate) {
    Result<Pipe> pipe = makePipe();
    if (!pipe) return pipe.error();
    child.err.fd = std::move(pipe->read);
    errWrite = std::move(pipe->write);
  }
  int childOut = outWrite.valid() ? outWrite.get() : devNull.get();
  int childErr = capture == Capture::Combined ? outWrite.get() : errWrite.valid() ? errWrite.get() : devNull.get();

  FileActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) return errnoError("fork/exec " + p.path, ENOMEM);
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
  ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(attributes.get(), 0);
  ::posix_spawnattr_setsigmask(attributes.get(), &none);
  ::posix_spawnattr_setsigdefault(attributes.get(), &all);

  std::vector<char*> argp = pointers(p.args);
  std::vector<char*> envp = pointers(p.env);
  int rc = ::posix_spawn(&child.pid, p.path.c_str(), actions.get(), attributes.get(), argp.data(), envp.data());
  if (rc != 0) return errnoError("fork/exec " + p.path, rc);
  return child;  // outWrite, errWrite and devNull close here
}

// How the pumping ended.
struct PumpEnd {
  bool timedOut = false;       // the deadline passed first
  std::optional<Error> error;  // poll() failed
};

// Reads the captured streams until the program has ended and both pipes are closed. When the
// deadline passes first, or poll() fails, the whole group is killed and what is already in the
// pipes is taken. Every read end is closed on return; the program is not reaped.
PumpEnd pump(Child& child, Deadline deadline, std::size_t cap) {
  PumpEnd end;
  UniqueFD pidFD = openPIDFD(child.pid);
  bool ended = false;
  Stream* streams[] = {&child.out, &child.err};
  for (;;) {
    if (!ended && !pidFD.valid()) ended = hasEnded(child.pid);
    if (ended && !child.out.fd.valid() && !child.err.fd.valid()) break;
    auto now = steady_clock::now();
    if (now >= deadline) {
      end.timedOut = true;
      break;
    }
    int timeoutMs = pollTimeoutMs(deadline - now);
    if (!ended && !pidFD.valid()) timeoutMs = std::min(timeoutMs, 10);

    pollfd fds[3];
    Stream* owners[3] = {nullptr, nullptr, nullptr};
    nfds_t count = 0;
    for (Stream* s : streams) {
      if (!s->fd.valid()) continue;
      owners[count] = s;
      fds[count++] = pollfd{s->fd.get(), POLLIN, 0};
    }
    if (!ended && pidFD.valid()) fds[count++] = pollfd{pidFD.get(), POLLIN, 0};

    int ready = ::poll(fds, count, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      end.error = errnoError("poll", errno);
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (owners[i]) {
        readOnce(*owners[i], cap);
      } else {
        ended = true;
      }
    }
  }

  if (end.timedOut || end.error) {
    killGroup(child.pid);
    drain(child.out, cap);
    drain(child.err, cap);
  }
  return end;
}

// The program's wait status, or the errno of a waitpid() that failed.
struct Reaped {
  int status = 0;
  int waitErrno = 0;  // 0 when status holds the program's ending
};

Reaped reap(pid_t pid) {
  Reaped r;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &r.status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) r.waitErrno = errno;
  return r;
}

// Sets how the program ended and the run's error from the wait status, keeping an error that
// pumping already set (a poll failure: the program was killed for it).
void classify(RunResult& result, const Reaped& reaped) {
  if (reaped.waitErrno != 0) {
    result.ending = Ending::Exited;
    if (!result.error) result.error = errnoError("wait", reaped.waitErrno);
    return;
  }
  int status = reaped.status;
  if (WIFSIGNALED(status)) {
    result.ending = Ending::Signaled;
    result.signal = WTERMSIG(status);
  } else {
    result.ending = Ending::Exited;
    result.exitCode = WEXITSTATUS(status);
  }
  if (result.error) return;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (result.timedOut) result.error = Error("context deadline exceeded");
  } else {
    result.error = statusError(status);
  }
}

}  // namespace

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

  Result<Prepared> prepared = prepare(argv, options);
  if (!prepared) {
    result.error = prepared.error();
    return result;
  }
  Result<Child> child = spawnInGroup(*prepared, options.capture);
  if (!child) {
    result.error = child.error();
    return result;
  }
  result.pid = child->pid;
  trackGroup(child->pid);
  child->out.keepTail = child->err.keepTail = options.keepTail;
  child->out.onLine = &options.onOutputLine;

  PumpEnd end = pump(*child, deadline, options.outputCap);
  result.timedOut = end.timedOut;
  result.error = std::move(end.error);
  untrackGroup(child->pid);  // before the reap, while the id still names this group
  Reaped reaped = reap(child->pid);
  result.output = finish(child->out, options.outputCap);
  result.errorOutput = finish(child->err, options.outputCap);
  result.outputDropped = child->out.dropped;
  result.errorOutputDropped = child->err.dropped;
  classify(result, reaped);
  return result;
}

}  // namespace luma::process
