// The registry of container deploy jobs, and the records a job is made of.
//
// The service creates one DeployJobManager at start and lends it to the MCP server. It keeps
// every job in flight and the last 100 finished ones: creating a job drops the oldest finished
// jobs beyond that (a dropped id then reads as unknown). One reader/writer lock guards the job table, the id counter
// and every field of every job: readers get copies taken under the read lock, and each change
// of a job is a function applied under the write lock. The in-flight test and the creation of a
// job share one hold of the write lock, so of two requests that arrive together at most one
// creates a job. No lock is held while docker runs. Thread-safe.
//
// The manager must outlive the tasks that run its jobs (the service keeps it until the process
// ends; tests wait for their job tasks).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace luma {

struct PortMapping {
  int64_t HostPort = 0;
  int64_t ContainerPort = 0;
};
json::value toJSON(const PortMapping& p);  // {"hostPort","containerPort"}

// A validated deploy request; never changed once its job exists.
struct DeployContainerInput {
  std::string Image;
  std::string ContainerName;
  std::vector<PortMapping> Ports;  // written as null when empty
  std::string EnvFilePath;         // left out when empty
  std::string RestartPolicy;
};
json::value toJSON(const DeployContainerInput& input);

// Finished jobs kept; and bytes of stdout and of stderr kept per phase.
inline constexpr size_t kMaxFinishedDeployJobs = 100;
inline constexpr size_t kMaxPhaseOutputBytes = size_t{1} << 20;

// The last `limit` bytes of a phase's output (the end of a pull or run tells what went wrong),
// starting at a whole UTF-8 sequence, after the line "[earlier output dropped: N bytes]" when
// anything was cut, N counting the `droppedBefore` bytes the program runner already dropped in
// front of `text`; the text unchanged when it fits and nothing was dropped before.
std::string keepLastOutput(std::string text, size_t limit = kMaxPhaseOutputBytes, size_t droppedBefore = 0);

// Where a job stands.
enum class DeployStatus { Pending, Running, Success, Failed };
// A job's steps in order. NotStarted until its task begins; Done once it has ended.
enum class DeployPhase { NotStarted, Pull, Rm, Run, Done };
// The forms written in JSON and in metric labels: "pending", "running", "success", "failed";
// "", "pull", "rm", "run", "done".
std::string_view toString(DeployStatus status);
std::string_view toString(DeployPhase phase);

// One ended phase of a job.
struct DeployPhaseResult {
  DeployPhase Phase = DeployPhase::Pull;  // Pull, Rm or Run
  std::string Command;                    // program, a blank, the arguments joined by blanks (no quoting)
  std::string Stdout;
  std::string Stderr;
  int ExitCode = 0;  // the exit status; -1 when a signal ended it or it could not start
  bool Success = false;
  // Bytes of each stream the program runner dropped in front of Stdout/Stderr (not reported).
  size_t StdoutDropped = 0;
  size_t StderrDropped = 0;
};
json::value toJSON(const DeployPhaseResult& r);

struct DeployJob {
  std::string ID;  // "deploy-<creation time in epoch seconds>-<counter>"
  DeployContainerInput Input;
  DeployStatus Status = DeployStatus::Pending;
  DeployPhase CurrentPhase = DeployPhase::NotStarted;
  std::vector<DeployPhase> PhasesCompleted;
  std::vector<DeployPhase> PhasesRemaining;
  std::chrono::system_clock::time_point StartedAt;
  std::optional<std::chrono::system_clock::time_point> CompletedAt;  // left out until finished
  double ElapsedSeconds = 0;                                         // StartedAt to CompletedAt; 0 until finished
  std::vector<DeployPhaseResult> Results;
  std::string FailureReason;  // left out when empty
  // The steady-clock reading at creation, for ElapsedSeconds (not written).
  std::chrono::steady_clock::time_point StartedSteady;
};
// Keys in field order: job_id, input, status, current_phase, phases_completed, phases_remaining,
// started_at (RFC 3339, UTC), completed_at, elapsed_seconds, results, failure_reason.
json::value toJSON(const DeployJob& job);

class DeployJobManager {
 public:
  // `clock` gives creation times, ids and elapsed times; it must outlive the manager.
  explicit DeployJobManager(Clock& clock = systemClock());
  DeployJobManager(const DeployJobManager&) = delete;
  DeployJobManager& operator=(const DeployJobManager&) = delete;

  // Whether any job is "pending" or "running". Read lock.
  bool hasInFlightJob() const;
  // Creates a "pending" job for `input` (write lock) and returns a copy of it.
  DeployJob createJob(DeployContainerInput input);
  // The in-flight test and createJob under one hold of the write lock: the new job, or nothing
  // when a job is still pending or running.
  std::optional<DeployJob> createJobUnlessInFlight(DeployContainerInput input);
  // A copy of the job, taken under the read lock; nothing for an unknown id.
  std::optional<DeployJob> getJob(std::string_view id) const;
  // Applies `change` to the job under the write lock; an unknown id is ignored.
  void updateJob(std::string_view id, const std::function<void(DeployJob&)>& change);

  Clock& clock() const { return clock_; }

 private:
  bool hasInFlightJobLocked() const;
  DeployJob createJobLocked(DeployContainerInput input);
  // The number of jobs held in each status, to telemetry's luma_deploy_jobs.
  void publishCountsLocked() const;

  Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, DeployJob, std::less<>> jobs_;
  std::deque<std::string> created_;  // ids, oldest first
  int64_t counter_ = 0;
};

}  // namespace luma
