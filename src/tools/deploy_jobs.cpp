/*
 * Holds the job table behind one shared mutex and turns jobs and their parts into JSON. A job
 * enters as pending through createJobLocked, which first drops old finished jobs; from then on it
 * changes through the function passed to updateJob, and readers take copies. The methods whose
 * names end in Locked expect the caller to hold the lock already. The id queue and the job map
 * must list the same ids, and the status counts are published again after each creation or update.
 */
#include "tools/deploy_jobs.h"

#include <mutex>

#include <fmt/format.h>

#include "base/telemetry.h"

namespace luma {

namespace {

// Lists each status so that publishCountsLocked also writes a zero for a status no job has; a
// status left out here would never be reported.
constexpr DeployStatus kStatuses[] = {DeployStatus::Pending, DeployStatus::Running, DeployStatus::Success,
                                      DeployStatus::Failed};

// Both the one-deploy-at-a-time test and the pruning of finished jobs rest on this, so a job that
// blocks a new deploy can never be pruned.
bool inFlight(DeployStatus status) { return status == DeployStatus::Pending || status == DeployStatus::Running; }

json::array phaseNames(const std::vector<DeployPhase>& phases) {
  json::array names;
  for (DeployPhase phase : phases) names.emplace_back(toString(phase));
  return names;
}

}  // namespace

std::string_view toString(DeployStatus status) {
  switch (status) {
    case DeployStatus::Pending:
      return "pending";
    case DeployStatus::Running:
      return "running";
    case DeployStatus::Success:
      return "success";
    case DeployStatus::Failed:
      return "failed";
  }
  return "";
}

std::string_view toString(DeployPhase phase) {
  switch (phase) {
    case DeployPhase::NotStarted:
      return "";
    case DeployPhase::Pull:
      return "pull";
    case DeployPhase::Rm:
      return "rm";
    case DeployPhase::Run:
      return "run";
    case DeployPhase::Done:
      return "done";
  }
  return "";
}

json::value toJSON(const PortMapping& p) {
  json::object o;
  o["hostPort"] = p.HostPort;
  o["containerPort"] = p.ContainerPort;
  return o;
}

json::value toJSON(const DeployContainerInput& input) {
  json::object o;
  o["image"] = input.Image;
  o["containerName"] = input.ContainerName;
  if (input.Ports.empty()) {
    o["ports"] = nullptr;
  } else {
    json::array ports;
    for (const PortMapping& p : input.Ports) ports.push_back(toJSON(p));
    o["ports"] = std::move(ports);
  }
  if (!input.EnvFilePath.empty()) o["envFilePath"] = input.EnvFilePath;
  o["restartPolicy"] = input.RestartPolicy;
  return o;
}

json::value toJSON(const DeployPhaseResult& r) {
  json::object o;
  o["phase"] = toString(r.Phase);
  o["command"] = r.Command;
  o["stdout"] = r.Stdout;
  o["stderr"] = r.Stderr;
  o["exitCode"] = r.ExitCode;
  o["success"] = r.Success;
  return o;
}

json::value toJSON(const DeployJob& job) {
  json::object o;
  o["job_id"] = job.ID;
  o["input"] = toJSON(job.Input);
  o["status"] = toString(job.Status);
  o["current_phase"] = toString(job.CurrentPhase);
  o["phases_completed"] = phaseNames(job.PhasesCompleted);
  o["phases_remaining"] = phaseNames(job.PhasesRemaining);
  o["started_at"] = formatRFC3339Nano(job.StartedAt);
  if (job.CompletedAt) o["completed_at"] = formatRFC3339Nano(*job.CompletedAt);
  o["elapsed_seconds"] = job.ElapsedSeconds;
  json::array results;
  for (const DeployPhaseResult& r : job.Results) results.push_back(toJSON(r));
  o["results"] = std::move(results);
  if (!job.FailureReason.empty()) o["failure_reason"] = job.FailureReason;
  return o;
}

std::string keepLastOutput(std::string text, size_t limit, size_t droppedBefore) {
  // Even a text within the limit goes on when the runner dropped bytes earlier, because the reader
  // must still be told of the loss.
  if (text.size() <= limit && droppedBefore == 0) return text;
  // With 10 bytes and a limit of 4, cut is 6; if byte 6 continues a UTF-8 sequence, cut moves to
  // 7, so 3 bytes are kept and 7 reported. The note line comes on top of the limit.
  size_t cut = text.size() > limit ? text.size() - limit : 0;
  // Forward to the start of a UTF-8 sequence (continuation bytes are 10xxxxxx).
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  std::string kept = fmt::format("[earlier output dropped: {} bytes]\n", droppedBefore + cut);
  kept.append(text, cut, std::string::npos);
  return kept;
}

DeployJobManager::DeployJobManager(Clock& clock) : clock_(clock) {}

bool DeployJobManager::hasInFlightJob() const {
  std::shared_lock lock(mu_);
  return hasInFlightJobLocked();
}

// Makes no in-flight test, so a caller that needs one deploy at a time must use
// createJobUnlessInFlight.
DeployJob DeployJobManager::createJob(DeployContainerInput input) {
  std::unique_lock lock(mu_);
  return createJobLocked(std::move(input));
}

std::optional<DeployJob> DeployJobManager::createJobUnlessInFlight(DeployContainerInput input) {
  std::unique_lock lock(mu_);
  // The mutex is not recursive: calling the public hasInFlightJob or createJob here would lock it
  // a second time.
  if (hasInFlightJobLocked()) return std::nullopt;
  return createJobLocked(std::move(input));
}

std::optional<DeployJob> DeployJobManager::getJob(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

void DeployJobManager::updateJob(std::string_view id, const std::function<void(DeployJob&)>& change) {
  std::unique_lock lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  // The change runs with the write lock held, so it must be short and must not call back into the
  // manager's locking methods.
  change(it->second);
  publishCountsLocked();
}

void DeployJobManager::publishCountsLocked() const {
  // A few dozen jobs at most are held: counting them all is cheaper than tracking moves.
  for (DeployStatus status : kStatuses) {
    double count = 0;
    for (const auto& [id, job] : jobs_) count += job.Status == status ? 1 : 0;
    telemetry::registry().set(telemetry::kDeployJobs, {std::string(toString(status))}, count);
  }
}

bool DeployJobManager::hasInFlightJobLocked() const {
  for (const auto& [id, job] : jobs_) {
    if (inFlight(job.Status)) return true;
  }
  return false;
}

DeployJob DeployJobManager::createJobLocked(DeployContainerInput input) {
  // at() throws for an id missing from the map, hence the need to keep created_ and jobs_ in step.
  auto finished = [this](const std::string& id) { return !inFlight(jobs_.at(id).Status); };
  size_t finishedCount = 0;
  for (const std::string& id : created_) finishedCount += finished(id) ? 1 : 0;
  // Room for this job once it finishes; a job in flight is never dropped.
  for (auto it = created_.begin(); finishedCount >= kMaxFinishedDeployJobs && it != created_.end();) {
    if (finished(*it)) {
      // The map entry goes first, because its key is read through the queue element that the next
      // line removes.
      jobs_.erase(*it);
      it = created_.erase(it);
      --finishedCount;
    } else {
      ++it;
    }
  }
  // The counter never goes back, so two jobs created within the same second still get different
  // ids.
  ++counter_;
  DeployJob job;
  job.StartedAt = clock_.now();
  // Elapsed time is measured on the steady clock, which a change of the system time does not
  // disturb.
  job.StartedSteady = clock_.steadyNow();
  auto epochSeconds = std::chrono::floor<std::chrono::seconds>(job.StartedAt.time_since_epoch()).count();
  job.ID = fmt::format("deploy-{}-{}", epochSeconds, counter_);
  job.Input = std::move(input);
  job.Status = DeployStatus::Pending;
  job.PhasesRemaining = {DeployPhase::Pull, DeployPhase::Rm, DeployPhase::Run};
  // Stores a copy, which leaves the local job intact for the return value.
  jobs_[job.ID] = job;
  created_.push_back(job.ID);
  publishCountsLocked();
  return job;
}

}  // namespace luma
