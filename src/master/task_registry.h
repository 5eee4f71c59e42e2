// The host's current monitoring tasks between heartbeats: process tasks keyed
// by their ID (read by the process collector and the local API) and the list
// of ports to probe (read by the host collector).
//
// The heartbeater replaces both wholesale on every successful task fetch; the
// local API may add, replace or delete single process tasks in between, which
// lasts until the next fetch. Stored task records are never changed in place,
// so copies handed out stay valid after the lock is released.
//
// Thread-safe: jobs_mu_ (reader/writer) orders every access to the task map;
// the port list is an immutable snapshot swapped whole under ports_mu_.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "google/protobuf/repeated_ptr_field.h"
#include "kivoagentmaster/host.pb.h"

namespace omra::master {

using ProcessTask = kivoagentmaster::ProcessTask;
using PortList = std::vector<std::uint32_t>;

class TaskRegistry {
 public:
  // `out` receives the "jobs count after update" line of every UpdateJob.
  explicit TaskRegistry(std::FILE* out = stdout);
  TaskRegistry(const TaskRegistry&) = delete;
  TaskRegistry& operator=(const TaskRegistry&) = delete;

  // Replaces every process task; a later task with an ID seen before wins. An
  // empty list empties the registry.
  void UpdateJobs(const std::vector<ProcessTask>& tasks);
  void UpdateJobs(const google::protobuf::RepeatedPtrField<ProcessTask>& tasks);

  // Action exactly "delete" removes the task with this ID (if any); any other
  // action, the empty one included, stores the task under its ID. Then prints
  // "jobs count after update <n>" to the output stream.
  void UpdateJob(const ProcessTask& task, std::string_view action);

  // A copy of every current process task, in no particular order.
  std::vector<ProcessTask> GetJobs() const;

  // Replaces the port list as a whole.
  void SetPorts(PortList ports);
  // The current port list; the snapshot never changes after it is returned.
  std::shared_ptr<const PortList> Ports() const;

 private:
  template <typename Range>
  void ReplaceJobs(const Range& tasks);

  std::FILE* const out_;
  mutable std::shared_mutex jobs_mu_;
  std::unordered_map<std::uint64_t, ProcessTask> jobMap_;  // guarded by jobs_mu_
  mutable std::mutex ports_mu_;
  std::shared_ptr<const PortList> ports_;  // guarded by ports_mu_; never null
};

// The process-wide registry, created empty on first use and never destroyed.
TaskRegistry& Jobs();

// Shorthands for the process-wide registry.
void UpdateJobs(const google::protobuf::RepeatedPtrField<ProcessTask>& tasks);
void UpdateJob(const ProcessTask& task, std::string_view action);
std::vector<ProcessTask> GetJobs();
std::shared_ptr<const PortList> Ports();

}  // namespace omra::master
