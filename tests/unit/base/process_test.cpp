/*
 * Runs real programs, mostly small shell scripts, and checks what comes back: how the program
 * ended, its error text, the captured output and the time taken. A run takes an argument list, an
 * absolute deadline and options, and reports failures in its result. Timing checks use a lower
 * bound to show that the deadline was waited for and an upper one to show that the program's own
 * long sleep was not. The helpers look at /proc and at waitable children to find processes or
 * descriptors left behind. Some tests change the environment, signal handling or descriptors of
 * the test process and put them back after their runs.
 */
#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace luma::process {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// The script travels as one argument, so its blanks and quotes are read by the shell alone. Inside
// it, $$ is the pid of that shell, which is the process run() started.
std::vector<std::string> sh(const std::string& script) { return {"sh", "-c", script}; }

// Gives a missing error a text of its own, so that tables can compare success and failure in the
// same column.
std::string errorText(const RunResult& r) { return r.error ? r.error->message() : "<none>"; }

// Processes of group `pgid` that are still alive (zombies waiting for their reaper do not count).
// A process that ends during the scan counts as gone: its stat file then fails to open (ENOENT) or
// to read (ESRCH), which is no error here. Plain open/read: no stream that throws past closedir.
int livingInGroup(pid_t pgid) {
  // The owner closes the directory on each way out. An unreadable /proc yields -1 rather than 0,
  // so groupGone() does not mistake it for an empty group.
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return -1;
  int count = 0;
  while (dirent* entry = readdir(proc.get())) {
    // Process directories are named by pid; entries such as self or meminfo do not begin with a
    // digit.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string path = std::string("/proc/") + entry->d_name + "/stat";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n <= 0) continue;
    std::string stat(buf, static_cast<size_t>(n));
    // The program name stands in parentheses and may itself hold blanks or a closing one, so the
    // fields are counted from the last parenthesis. From "12 (a) b) S 1 12" this leaves " S 1 12":
    // state S, parent 1, group 12.
    std::size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(stat.substr(end + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++count;
  }
  return count;
}

// Killed processes take a moment to be gone; wait for that, but never long.
bool groupGone(pid_t pgid) {
  // A hundred looks 10 ms apart give the group about a second. A result of -1 counts as not gone
  // and is tried again.
  for (int i = 0; i < 100; ++i) {
    if (livingInGroup(pgid) == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

int openDescriptors() {
  int count = 0;
  // The iterator holds a descriptor of its own while it lists the directory, so the count includes
  // it. Compare counts from this function with one another, not with a fixed number.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

bool hasChildren() {
  siginfo_t info{};
  // With WNOHANG the call also succeeds while children are still running; it fails when there are
  // none. WNOWAIT leaves an ended child waitable, so looking does not reap it.
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST(ProcessTest, ExitStatusAndError) {
  struct Case {
    int code;
    const char* error;
  } cases[] = {{0, "<none>"}, {1, "exit status 1"}, {3, "exit status 3"}, {255, "exit status 255"}};
  // A nonzero status is still an ordinary exit: the signal stays 0 and the status becomes the
  // error text. Status 0 must leave no error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    RunResult r = run(sh("exit " + std::to_string(c.code)), deadlineAfter(2s));
    EXPECT_EQ(r.ending, Ending::Exited);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.timedOut);
    EXPECT_GT(r.pid, 0);
    EXPECT_EQ(errorText(r), c.error);
  }
}

TEST(ProcessTest, EndingSignalIsNamed) {
  struct Case {
    const char* name;
    int signal;
    const char* error;
  } cases[] = {
      {"HUP", SIGHUP, "signal: hangup"},
      {"INT", SIGINT, "signal: interrupt"},
      {"TERM", SIGTERM, "signal: terminated"},
      {"KILL", SIGKILL, "signal: killed"},
      {"USR1", SIGUSR1, "signal: user defined signal 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shell sends the signal to itself. If the signal did not end it, the sleep would carry it
    // past the 2 s deadline, and timedOut and a kill would show the difference.
    RunResult r = run(sh(std::string("kill -") + c.name + " $$; sleep 5"), deadlineAfter(2s));
    EXPECT_EQ(r.ending, Ending::Signaled);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(errorText(r), c.error);
  }
}

TEST(ProcessTest, SignalNames) {
  EXPECT_EQ(signalName(SIGSEGV), "segmentation fault");
  EXPECT_EQ(signalName(SIGABRT), "aborted");
  EXPECT_EQ(signalName(SIGPIPE), "broken pipe");
  EXPECT_EQ(signalName(SIGSYS), "bad system call");
  // Numbers without a name of their own fall back to "signal" and the number.
  EXPECT_EQ(signalName(0), "signal 0");
  EXPECT_EQ(signalName(40), "signal 40");
}

TEST(ProcessTest, CaptureModes) {
  const std::string script = "echo a; echo b >&2; echo c";
  struct Case {
    Capture capture;
    const char* output;
    const char* errorOutput;
  } cases[] = {
      {Capture::None, "", ""},
      {Capture::Stdout, "a\nc\n", ""},
      {Capture::Combined, "a\nb\nc\n", ""},
      {Capture::Separate, "a\nc\n", "b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.capture));
    // The script writes a and c to standard output and b to standard error between them. Combined
    // must return them in the order written, which reading two separate pipes could not promise;
    // Stdout must drop b rather than put it elsewhere.
    RunResult r = run(sh(script), deadlineAfter(2s), {.capture = c.capture});
    EXPECT_TRUE(r.ok()) << errorText(r);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.errorOutput, c.errorOutput);
  }
}

TEST(ProcessTest, OutputLinesAreObservedAsTheyAreRead) {
  // Line feeds and carriage returns end lines; empty ones are skipped; a long line reaches the
  // observer cut while the captured text keeps it whole; standard error only when combined.
  const std::string script =
      "printf 'one\\n\\ntwo\\rthree\\n'; echo err >&2; head -c 3000 /dev/zero | tr '\\0' x; echo";
  // The script's last line has 3000 characters, of which the observer gets the first 1024 in a
  // single call; the rest does not arrive as further lines.
  struct Case {
    Capture capture;
    std::vector<std::string> lines;
  } cases[] = {
      {Capture::Stdout, {"one", "two", "three", std::string(1024, 'x')}},
      {Capture::Combined, {"one", "two", "three", "err", std::string(1024, 'x')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.capture));
    std::vector<std::string> seen;
    Options options{.capture = c.capture};
    // The observer gets a view, so the text is copied into a string before the call returns.
    options.onOutputLine = [&](std::string_view line) { seen.emplace_back(line); };
    RunResult r = run(sh(script), deadlineAfter(2s), options);
    EXPECT_TRUE(r.ok()) << errorText(r);
    EXPECT_EQ(seen, c.lines);
    EXPECT_NE(r.output.find(std::string(3000, 'x')), std::string::npos);
  }
}

TEST(ProcessTest, EmptyInputAndEnvironment) {
  test::TempDir dir;
  std::string tool = dir.write("luma-env-tool", "#!/bin/sh\nprintf '%s' \"$LUMA_PROCESS_TEST\"\n");
  // The look-up passes over files without execute permission, so the tool would not be found
  // without this.
  chmod(tool.c_str(), 0755);
  // The overridden PATH decides the look-up; the extra variable reaches the program.
  std::string path = dir.path() + ":" + (getenv("PATH") ? getenv("PATH") : "");
  RunResult r = run({"luma-env-tool"}, deadlineAfter(2s), {.env = {"PATH=" + path, "LUMA_PROCESS_TEST=a b"}});
  EXPECT_TRUE(r.ok()) << errorText(r);
  EXPECT_EQ(r.output, "a b");

  // Standard input is empty, and the service's own variables are passed on.
  setenv("LUMA_PROCESS_INHERITED", "yes", 1);
  // cat comes first as the probe: it returns at once on empty input. If the program were given an
  // input that stays open, cat would block until the deadline and the run would fail.
  r = run(sh("cat; printf '%s' \"$LUMA_PROCESS_INHERITED\""), deadlineAfter(2s));
  unsetenv("LUMA_PROCESS_INHERITED");
  EXPECT_TRUE(r.ok()) << errorText(r);
  EXPECT_EQ(r.output, "yes");
}

TEST(ProcessTest, DeadlineKillsAndKeepsOutput) {
  auto start = steady_clock::now();
  // The deadline is counted from the same start as the measured time, so the lower bound below is
  // exact. What both streams wrote before the kill must survive it.
  RunResult r = run(sh("echo started; echo oops >&2; sleep 30"), start + 300ms, {.capture = Capture::Separate});
  auto elapsed = steady_clock::now() - start;
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.ending, Ending::Signaled);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(errorText(r), "signal: killed");
  EXPECT_EQ(r.output, "started\n");
  EXPECT_EQ(r.errorOutput, "oops\n");
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 1s);
}

TEST(ProcessTest, DeadlineKillsTheWholeGroup) {
  struct Case {
    const char* script;
    Ending ending;
    const char* error;
  } cases[] = {
      // The shell waits for a pipeline whose members would outlive it if only it were killed.
      {"echo begun; sleep 30 | cat", Ending::Signaled, "signal: killed"},
      // The shell is gone at once; its background child holds the pipe open.
      {"sleep 30 & echo begun", Ending::Exited, "context deadline exceeded"},
  };
  // In the second case the shell has already exited with 0 when time runs out, so its ending stays
  // Exited and there is no signal to name. The timeout then has to supply the error itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto start = steady_clock::now();
    RunResult r = run(sh(c.script), start + 300ms);
    auto elapsed = steady_clock::now() - start;
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.ending, c.ending);
    EXPECT_EQ(errorText(r), c.error);
    EXPECT_EQ(r.output, "begun\n");
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 1s);
    // The program leads its own process group, so its pid is also the group's id. Looking for that
    // group finds the sleep and cat processes too, even after the shell has gone.
    EXPECT_TRUE(groupGone(r.pid)) << livingInGroup(r.pid) << " processes left in group " << r.pid;
  }
}

TEST(ProcessTest, ClosedOutputStillWaitsForTheEnd) {
  auto start = steady_clock::now();
  // The shell closes its standard output 200 ms before it exits. End of file on that pipe must not
  // be taken for the end of the program, or the later error text and status 4 would be lost.
  RunResult r =
      run(sh("echo out; exec >&-; sleep 0.2; echo err >&2; exit 4"), deadlineAfter(2s), {.capture = Capture::Separate});
  EXPECT_GE(steady_clock::now() - start, 150ms);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(errorText(r), "exit status 4");
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(r.errorOutput, "err\n");

  // Nothing captured at all: the end of the process is still awaited.
  r = run(sh("sleep 0.1; exit 5"), deadlineAfter(2s), {.capture = Capture::None});
  EXPECT_EQ(r.exitCode, 5);
}

TEST(ProcessTest, StartErrors) {
  test::TempDir dir;
  std::string plain = dir.write("plain", "#!/bin/sh\necho hi\n");
  chmod(plain.c_str(), 0644);
  std::string garbage = dir.write("garbage", "\x01\x02\x03\x04 not a program");
  chmod(garbage.c_str(), 0755);
  std::string path = "PATH=" + dir.path();
  // The start error names the resolved file, not the name that was asked for, so the expected text
  // needs the path of sh on this machine.
  Result<std::string> shPath = lookPath("sh");
  ASSERT_TRUE(shPath.ok());
  // Two stages can fail, and the text tells which: "exec:" comes from the look-up, "fork/exec"
  // from starting a file already found. The argument built with length 4 holds a zero byte between
  // c and x; exec takes C strings and could not pass it whole, so the run is refused as an invalid
  // argument.
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string error;
  } cases[] = {
      {{"luma-no-such-program"}, {}, "exec: \"luma-no-such-program\": executable file not found in $PATH"},
      // Not executable: skipped on PATH, refused by exec when named by path.
      {{"plain"}, {path}, "exec: \"plain\": executable file not found in $PATH"},
      {{plain}, {}, "fork/exec " + plain + ": permission denied"},
      {{garbage}, {}, "fork/exec " + garbage + ": exec format error"},
      {{dir.path() + "/missing"}, {}, "fork/exec " + dir.path() + "/missing: no such file or directory"},
      {{"sh", std::string("-c\0x", 4)}, {}, "fork/exec " + *shPath + ": invalid argument"},
      {{}, {}, "exec: no command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The PATH in the extra variables also steers the look-up, which is how the bare name "plain"
    // reaches the temporary directory.
    RunResult r = run(c.argv, deadlineAfter(2s), {.env = c.env});
    EXPECT_EQ(r.ending, Ending::NotStarted);
    EXPECT_FALSE(r.started());
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.pid, -1);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(errorText(r), c.error);
  }
}

TEST(ProcessTest, LookPath) {
  test::TempDir first, second;
  std::string tool = first.write("tool", "#!/bin/sh\n");
  chmod(tool.c_str(), 0755);
  std::string plain = first.write("both", "#!/bin/sh\n");
  // This namesake lies in the earlier directory but cannot be executed, so the search has to go on
  // to the second one.
  chmod(plain.c_str(), 0644);
  std::string both = second.write("both", "#!/bin/sh\n");
  chmod(both.c_str(), 0755);
  // Directories usually carry execute bits as well, so a look-up that tested permission alone
  // would accept this one.
  std::filesystem::create_directory(first.path() + "/sub");
  std::string relative = std::filesystem::relative(first.path()).string();
  // The leading directory does not exist, which must not stop the search.
  std::string list = "/nonexistent:" + first.path() + ":" + second.path();
  struct Case {
    std::string name;
    std::string pathList;
    std::string want;  // the path found, or the error text
  } cases[] = {
      {"tool", list, tool},
      {"both", list, both},  // the first match that is executable wins
      {"sub", list, "exec: \"sub\": executable file not found in $PATH"},
      {"tool", "", "exec: \"tool\": executable file not found in $PATH"},
      {"tool", relative, "exec: \"tool\": cannot run executable found relative to current directory"},
      {tool, "", tool},
      {plain, list, "exec: \"" + plain + "\": permission denied"},
      {first.path() + "/sub", list, "exec: \"" + first.path() + "/sub\": is a directory"},
      {first.path() + "/none", list,
       "exec: \"" + first.path() + "/none\": stat " + first.path() + "/none: no such file or directory"},
      {"a\"b\n", list, "exec: \"a\\\"b\\n\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.pathList);
    // The list is handed over directly, so the PATH of the test process plays no part. A name
    // containing a slash is not searched for: the full path of the tool is found even with an
    // empty list.
    Result<std::string> found = lookPath(c.name, c.pathList);
    EXPECT_EQ(found.ok() ? *found : found.error().message(), c.want);
  }
}

TEST(ProcessTest, OutputCap) {
  struct Case {
    std::string script;
    Capture capture;
    // Counts the program's bytes; the marker comes on top and appears once something was dropped.
    // Sixteen bytes under a cap of 10 are cut and marked, exactly ten are left as they are.
    std::size_t cap;
    std::string output;
    // Separate gives each stream the full cap, so 01234 survives beside a truncated standard
    // output. Combined shares one cap: eight bytes from the first stream leave room for two of the
    // second, giving 0123456701.
    std::string errorOutput;
  } cases[] = {
      {"printf 0123456789abcdef", Capture::Stdout, 10, "0123456789\n[output truncated after 10 bytes]", ""},
      {"printf 0123456789", Capture::Stdout, 10, "0123456789", ""},
      {"printf 0123456789ab; printf 01234 >&2", Capture::Separate, 10, "0123456789\n[output truncated after 10 bytes]",
       "01234"},
      {"printf 01234567; printf 01234567 >&2", Capture::Combined, 10, "0123456701\n[output truncated after 10 bytes]",
       ""},
      {"head -c 100000 /dev/zero | tr '\\0' x", Capture::Stdout, 2048,
       std::string(2048, 'x') + "\n[output truncated after 2 KiB]", ""},
      // Past a MiB the text is given its whole room at once.
      {"head -c 1500000 /dev/zero | tr '\\0' y", Capture::Stdout, std::size_t{16} << 20, std::string(1500000, 'y'), ""},
      {"head -c 3000000 /dev/zero | tr '\\0' y", Capture::Stdout, std::size_t{2} << 20,
       std::string(std::size_t{2} << 20, 'y') + "\n[output truncated after 2 MiB]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    RunResult r = run(sh(c.script), deadlineAfter(2s), {.capture = c.capture, .outputCap = c.cap});
    EXPECT_TRUE(r.ok()) << errorText(r);  // the rest was read, so the writer was never blocked
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.errorOutput, c.errorOutput);
  }
}

// The last bytes of each stream, with the count of those dropped before them; across many reads.
TEST(ProcessTest, OutputCapKeepingTheTail) {
  struct Case {
    std::string script;
    std::size_t cap;
    std::string output, errorOutput;
    // Keeping the tail puts no marker in the text; these counts report the loss instead. Sixteen
    // bytes under a cap of 10 drop 6. The numbers 1 to 100000 with their line feeds make 588895
    // bytes, of which the last 13 hold two whole lines.
    std::size_t outputDropped, errorOutputDropped;
  } cases[] = {
      {"printf 0123456789abcdef; printf 01234 >&2", 10, "6789abcdef", "01234", 6, 0},
      {"printf 0123456789", 10, "0123456789", "", 0, 0},
      {"seq 1 100000", 13, "99999\n100000\n", "", 588895 - 13, 0},
      {"head -c 3000000 /dev/zero | tr '\\0' t; printf END", std::size_t{1} << 20,
       std::string((std::size_t{1} << 20) - 3, 't') + "END", "", 3000003 - (std::size_t{1} << 20), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    RunResult r =
        run(sh(c.script), deadlineAfter(2s), {.capture = Capture::Separate, .outputCap = c.cap, .keepTail = true});
    EXPECT_TRUE(r.ok()) << errorText(r);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.errorOutput, c.errorOutput);
    EXPECT_EQ(r.outputDropped, c.outputDropped);
    EXPECT_EQ(r.errorOutputDropped, c.errorOutputDropped);
  }
}

TEST(ProcessTest, DefaultOutputCapIs16MiB) {
  // Asks for 17 MiB of zero bytes, one more than the default cap holds, without setting a cap.
  RunResult r = run({"head", "-c", std::to_string(17 << 20), "/dev/zero"}, deadlineAfter(2s));
  EXPECT_TRUE(r.ok()) << errorText(r);
  const std::string marker = "\n[output truncated after 16 MiB]";
  ASSERT_EQ(r.output.size(), (std::size_t{16} << 20) + marker.size());
  EXPECT_EQ(r.output.substr(r.output.size() - marker.size()), marker);
  // The first byte that is not zero must be the marker's own, at index 16777216. Together with the
  // size check this shows that exactly 16 MiB were kept and that nothing stands between them and
  // the marker.
  EXPECT_EQ(r.output.find_first_not_of('\0'), std::size_t{16} << 20);
}

TEST(ProcessTest, RunsShareOneDeadline) {
  auto start = steady_clock::now();
  // A deadline is a point in time, not a duration, so handing the same one on passes just the time
  // that remains: about 200 ms for the second run, after the first has slept 300.
  Deadline deadline = start + 500ms;
  RunResult first = run(sh("sleep 0.3"), deadline);
  EXPECT_TRUE(first.ok()) << errorText(first);
  RunResult second = run(sh("sleep 30"), deadline);  // only what the first left over
  auto elapsed = steady_clock::now() - start;
  EXPECT_TRUE(second.timedOut);
  EXPECT_EQ(errorText(second), "signal: killed");
  EXPECT_GE(elapsed, 500ms);
  EXPECT_LT(elapsed, 1s);
  RunResult third = run(sh("echo never"), deadline);  // nothing left: not started
  EXPECT_EQ(third.ending, Ending::NotStarted);
  EXPECT_TRUE(third.timedOut);
  EXPECT_EQ(errorText(third), "context deadline exceeded");
  EXPECT_EQ(third.output, "");
}

// The service may block or ignore signals and hold descriptors without close-on-exec; the
// program must start with default signal handling, only descriptors 0 to 2, and a group of its own.
TEST(ProcessTest, ProgramStartsClean) {
  sigset_t term, previousMask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A blocked signal stays blocked across fork and exec unless it is reset. The shell would then
  // outlive its own TERM and be killed at the deadline, with another error text.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &previousMask), 0);
  struct sigaction ignore {
  }, previousPipe{};
  // Ignored signals also stay ignored across exec, whereas handlers fall back to the default, so
  // SIG_IGN is the setting that can leak into a program.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previousPipe), 0);
  // F_DUPFD makes a copy without close-on-exec, numbered 40 or above. If it reached the program,
  // its number would appear as a further line in the listing below.
  int inherited = fcntl(STDERR_FILENO, F_DUPFD, 40);
  ASSERT_GE(inherited, 40);

  RunResult terminated = run(sh("kill -TERM $$; sleep 5"), deadlineAfter(2s));
  RunResult brokenPipe = run(sh("kill -PIPE $$; sleep 5"), deadlineAfter(2s));
  // A simple command: the shell holds no pipe of its own while ls looks at its descriptors.
  RunResult fds = run(sh("ls /proc/$$/fd"), deadlineAfter(2s));
  // The fifth field of the stat line is the process group; it must equal the pid that run()
  // reported.
  RunResult group = run(sh("cut -d' ' -f5 /proc/$$/stat"), deadlineAfter(2s));

  // The changes are undone once the four runs are over and before their results are judged. The
  // SIGPIPE setting and the descriptor belong to the whole test process, so later tests would meet
  // them.
  close(inherited);
  sigaction(SIGPIPE, &previousPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);

  EXPECT_EQ(errorText(terminated), "signal: terminated");
  EXPECT_EQ(errorText(brokenPipe), "signal: broken pipe");
  std::string listed = fds.output;
  std::size_t own = listed.find("10\n");  // the shell's own copy of its input
  if (own != std::string::npos) listed.erase(own, 3);
  EXPECT_EQ(listed, "0\n1\n2\n");
  EXPECT_EQ(group.output, std::to_string(group.pid) + "\n");
}

// Many runs from several threads at once: each gets its own output, and afterwards no descriptor
// or child of ours is left.
TEST(ProcessConcurrencyTest, ManyRunsLeaveNoDescriptorsOrChildren) {
  // Taken before the threads start, so that the same count after the joins shows a leak in
  // whichever kind of run caused it.
  const int before = openDescriptors();
  constexpr int kThreads = 4, kRunsEach = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kRunsEach; ++i) {
        // The tag, such as 2-17, is unique to one run and reaches the script as $0. Output that
        // strayed from a run in another thread would carry the wrong tag.
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        bool good = false;
        // Fifty runs in five kinds give ten of each per thread, so successes, failing exits and
        // failed starts overlap between threads.
        switch (i % 5) {
          case 0: {
            RunResult r = run({"sh", "-c", "echo $0; echo e >&2", tag}, deadlineAfter(2s));
            good = r.ok() && r.output == tag + "\n";
            break;
          }
          case 1: {
            RunResult r =
                run({"sh", "-c", "echo $0; echo e >&2", tag}, deadlineAfter(2s), {.capture = Capture::Separate});
            good = r.ok() && r.output == tag + "\n" && r.errorOutput == "e\n";
            break;
          }
          case 2: {
            RunResult r =
                run({"sh", "-c", "echo $0 >&2; exit 7", tag}, deadlineAfter(2s), {.capture = Capture::Combined});
            good = r.exitCode == 7 && r.output == tag + "\n";
            break;
          }
          case 3: {
            // A start that fails has pipes and perhaps a child to clean up as well, so it belongs
            // in the leak check.
            RunResult r = run({"luma-no-such-program"}, deadlineAfter(2s));
            good = !r.started();
            break;
          }
          // The timeout is tried once per thread, at i = 4, because it costs a full second; the
          // later runs of this kind start true with nothing captured.
          case 4: {
            // The deadline leaves the shell time to echo even on a loaded machine.
            RunResult r = i == 4 ? run(sh("echo x; sleep 5"), deadlineAfter(1s))
                                 : run({"true"}, deadlineAfter(2s), {.capture = Capture::None});
            good = i == 4 ? r.timedOut && r.output == "x\n" : r.ok();
            break;
          }
        }
        // The threads just count; the verdict falls in the main thread once they are done.
        if (!good) ++failures;
      }
    });
  }
  // The joins must come before the checks: a run still under way would hold descriptors and a
  // child of its own, and the threads use the local counter by reference.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_FALSE(hasChildren());
}

}  // namespace
}  // namespace luma::process
