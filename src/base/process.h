// Running host programs. A program runs directly from an argument list (never through a shell),
// with the service's environment and working directory, standard input from /dev/null, in a
// process group of its own, and with no descriptor of ours besides 0, 1 and 2. Its output is
// read through pipes with poll() in the calling thread; no thread is started.
//
// Every run has a deadline (a steady-clock point, so several runs can share one). When it passes,
// the whole process group gets SIGKILL, so a pipeline's or a background grandchild cannot keep
// running or hold the call open; what was read until then is kept. After the program itself has
// ended, reading goes on until its pipes close or the deadline passes, whichever comes first.
// A deadline that has already passed starts nothing. After the kill the call still reaps the
// program, which the kernel ends at once unless it is stuck in an uninterruptible wait.
//
// Error texts follow the usual Unix-tool forms: "exit status 3", "signal: killed",
// `exec: "netstat": executable file not found in $PATH`, "fork/exec /bin/x: permission denied".
//
// Thread-safe: runs may go on concurrently from any number of threads. The child is always
// reaped and every descriptor closed before run() returns. This assumes that nothing else in the
// process reaps children it did not start (waitpid(-1), SIGCHLD set to SIG_IGN) and that the
// environment is not changed while runs are in progress.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/error.h"

namespace luma::process {

using Deadline = std::chrono::steady_clock::time_point;

// A deadline `timeout` from now.
Deadline deadlineAfter(std::chrono::steady_clock::duration timeout);

// What is captured of the program's output. Streams that are not captured go to /dev/null.
enum class Capture {
  None,      // nothing: both streams discarded
  Stdout,    // standard output alone; standard error discarded
  Combined,  // standard output and standard error through one pipe, in the order written
  Separate,  // standard output and standard error each on its own
};

// Each captured stream keeps at most this many bytes by default.
inline constexpr std::size_t kDefaultOutputCap = std::size_t{16} << 20;

struct Options {
  Capture capture = Capture::Stdout;
  // "NAME=value" entries that are added to the service's environment or replace the entry of
  // the same name. The program is looked up on the PATH of the resulting environment.
  std::vector<std::string> env = {};
  // Bytes kept per captured stream. The rest is read and dropped, and the text
  // "\n[output truncated after 16 MiB]" (with this cap) is appended once.
  std::size_t outputCap = kDefaultOutputCap;
  // Keep the last outputCap bytes of each stream instead of the first (the end of a long run
  // tells what went wrong); the bytes dropped before them are counted in the result and no
  // truncation text is appended.
  bool keepTail = false;
  // Called on the calling thread with each line of standard output (or of the combined output)
  // as it is read, without its line end ("\r" ends one too, for progress meters); a line is cut
  // to its first 1 KiB here, never in the captured text. Empty lines are skipped.
  std::function<void(std::string_view line)> onOutputLine = {};
};

// How the program ended.
enum class Ending {
  NotStarted,  // it could not be started (or the deadline had passed before the start)
  Exited,      // it exited; see exitCode
  Signaled,    // a signal ended it; see signal
};

struct RunResult {
  Ending ending = Ending::NotStarted;
  int exitCode = -1;        // the exit status when Exited, else -1
  int signal = 0;           // the ending signal when Signaled, else 0
  bool timedOut = false;    // the deadline passed before the run was over: the group was killed
  pid_t pid = -1;           // the program's process id, also its process-group id; -1 if not started
  std::string output;       // standard output, or the combined output
  std::string errorOutput;  // standard error when captured Separate, else empty
  // With keepTail: the bytes of each stream dropped in front of what was kept.
  std::size_t outputDropped = 0;
  std::size_t errorOutputDropped = 0;
  // Absent exactly when the program exited with status 0 before the deadline. Otherwise
  // "exit status N", "signal: NAME", a start error, or "context deadline exceeded" when the
  // deadline passed before the start or after a clean exit whose pipes were held open.
  std::optional<Error> error;

  bool ok() const { return !error; }
  bool started() const { return ending != Ending::NotStarted; }
};

// Runs argv[0] with the arguments argv[1..]. A name without '/' is looked up with lookPath; a
// name with '/' is started as it is. Failures of every kind are reported in the result.
RunResult run(const std::vector<std::string>& argv, Deadline deadline, const Options& options = {});

// The path of the executable `name`: a name containing '/' is checked as it is; any other name
// is searched in the directories of `pathList` (':'-separated, an empty entry meaning the
// current directory). Fails with `exec: "NAME": executable file not found in $PATH`, with
// `exec: "NAME": <reason>` for an unusable name containing '/', and refuses a match that lies
// in a relative directory (`exec: "NAME": cannot run executable found relative to current
// directory`), so that the working directory never decides what runs.
Result<std::string> lookPath(std::string_view name, std::string_view pathList);
// The same on the service's PATH.
Result<std::string> lookPath(std::string_view name);

// The name of a signal as run errors show it: "killed", "terminated", "interrupt",
// "segmentation fault", ...; "signal N" for a number without a name.
std::string signalName(int signal);

}  // namespace luma::process
