#include "master/task_registry.h"

#include <utility>

namespace omra::master {

TaskRegistry::TaskRegistry(std::FILE* out)
    : out_(out), ports_(std::make_shared<const PortList>()) {}

template <typename Range>
void TaskRegistry::ReplaceJobs(const Range& tasks) {
  // Built outside the lock; readers only wait for the swap.
  std::unordered_map<std::uint64_t, ProcessTask> fresh;
  fresh.reserve(static_cast<std::size_t>(tasks.size()));
  for (const ProcessTask& task : tasks) fresh.insert_or_assign(task.id(), task);
  std::unique_lock lock(jobs_mu_);
  jobMap_.swap(fresh);
  lock.unlock();
  // The old map is destroyed here, outside the lock.
}

void TaskRegistry::UpdateJobs(const std::vector<ProcessTask>& tasks) { ReplaceJobs(tasks); }

void TaskRegistry::UpdateJobs(const google::protobuf::RepeatedPtrField<ProcessTask>& tasks) {
  ReplaceJobs(tasks);
}

void TaskRegistry::UpdateJob(const ProcessTask& task, std::string_view action) {
  std::unique_lock lock(jobs_mu_);
  if (action == "delete") {
    jobMap_.erase(task.id());
  } else {
    jobMap_.insert_or_assign(task.id(), task);
  }
  std::fprintf(out_, "jobs count after update %zu\n", jobMap_.size());
  std::fflush(out_);
}

std::vector<ProcessTask> TaskRegistry::GetJobs() const {
  std::shared_lock lock(jobs_mu_);
  std::vector<ProcessTask> jobs;
  jobs.reserve(jobMap_.size());
  for (const auto& [id, task] : jobMap_) jobs.push_back(task);
  return jobs;
}

void TaskRegistry::SetPorts(PortList ports) {
  auto snapshot = std::make_shared<const PortList>(std::move(ports));
  std::lock_guard lock(ports_mu_);
  ports_.swap(snapshot);
}

std::shared_ptr<const PortList> TaskRegistry::Ports() const {
  std::lock_guard lock(ports_mu_);
  return ports_;
}

TaskRegistry& Jobs() {
  static TaskRegistry* const registry = new TaskRegistry();
  return *registry;
}

void UpdateJobs(const google::protobuf::RepeatedPtrField<ProcessTask>& tasks) {
  Jobs().UpdateJobs(tasks);
}
void UpdateJob(const ProcessTask& task, std::string_view action) { Jobs().UpdateJob(task, action); }
std::vector<ProcessTask> GetJobs() { return Jobs().GetJobs(); }
std::shared_ptr<const PortList> Ports() { return Jobs().Ports(); }

}  // namespace omra::master
