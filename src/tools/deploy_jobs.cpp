#include "tools/deploy_jobs.h"

#include <mutex>

#include <fmt/format.h>

#include "base/telemetry.h"

namespace luma {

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
  o["phase"] = r.Phase;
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
  o["status"] = job.Status;
  o["current_phase"] = job.CurrentPhase;
  o["phases_completed"] = json::stringArray(job.PhasesCompleted);
  o["phases_remaining"] = json::stringArray(job.PhasesRemaining);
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
  if (text.size() <= limit && droppedBefore == 0) return text;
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

DeployJob DeployJobManager::createJob(DeployContainerInput input) {
  std::unique_lock lock(mu_);
  return createJobLocked(std::move(input));
}

std::optional<DeployJob> DeployJobManager::createJobUnlessInFlight(DeployContainerInput input) {
  std::unique_lock lock(mu_);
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
  change(it->second);
  publishCountsLocked();
}

void DeployJobManager::publishCountsLocked() const {
  // A few dozen jobs at most are held: counting them all is cheaper than tracking moves.
  double counts[4] = {0, 0, 0, 0};
  constexpr std::string_view statuses[4] = {kDeployPending, kDeployRunning, kDeploySuccess, kDeployFailed};
  for (const auto& [id, job] : jobs_)
    for (size_t i = 0; i < 4; ++i)
      if (job.Status == statuses[i]) ++counts[i];
  for (size_t i = 0; i < 4; ++i) telemetry::registry().set(telemetry::kDeployJobs, {std::string(statuses[i])}, counts[i]);
}

bool DeployJobManager::hasInFlightJobLocked() const {
  for (const auto& [id, job] : jobs_) {
    if (job.Status == kDeployPending || job.Status == kDeployRunning) return true;
  }
  return false;
}

DeployJob DeployJobManager::createJobLocked(DeployContainerInput input) {
  auto finished = [this](const std::string& id) {
    const std::string& status = jobs_.at(id).Status;
    return status != kDeployPending && status != kDeployRunning;
  };
  size_t finishedCount = 0;
  for (const std::string& id : created_) finishedCount += finished(id) ? 1 : 0;
  // Room for this job once it finishes; a job in flight is never dropped.
  for (auto it = created_.begin(); finishedCount >= kMaxFinishedDeployJobs && it != created_.end();) {
    if (finished(*it)) {
      jobs_.erase(*it);
      it = created_.erase(it);
      --finishedCount;
    } else {
      ++it;
    }
  }
  ++counter_;
  DeployJob job;
  job.StartedAt = clock_.now();
  job.StartedSteady = clock_.steadyNow();
  auto epochSeconds =
      std::chrono::floor<std::chrono::seconds>(job.StartedAt.time_since_epoch()).count();
  job.ID = fmt::format("deploy-{}-{}", epochSeconds, counter_);
  job.Input = std::move(input);
  job.Status = kDeployPending;
  job.PhasesRemaining = {"pull", "rm", "run"};
  jobs_[job.ID] = job;
  created_.push_back(job.ID);
  publishCountsLocked();
  return job;
}

}  // namespace luma
