// processCollector: host-wide thread totals against the kernel's pid limit,
// process counts by state, and for every process that matches a process task
// of the agent master its CPU and memory use, resident size, elapsed time,
// open descriptors and a liveness flag.
//
// Every cycle scans all of /proc. The matched processes are then sampled
// together: their values are read, one CPU window is waited for all of them
// at once, and their CPU times are read again, so a cycle takes one window
// whatever the number of matches. A value that cannot be read is -1 and
// suppresses its metric only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "collector/periodic_collector.h"
#include "hoststat/process.h"
#include "master/task_registry.h"

namespace omra::collector {

// Thread totals.
struct Process {
  double Count = 0;        // distinct thread ids on the host
  double UsedPercent = 0;  // 100 * Count / Max (0 when Max is 0)
  double Max = 0;          // /proc/sys/kernel/pid_max
};

// One matched process. -1 marks a value that could not be read.
struct processStat {
  std::int32_t Pid = 0;
  std::string Name;
  std::string Cmdline;  // the arguments: everything after the first space
  double CpuPercent = -1;
  float MemPercent = -1;
  double MemUsedBytes = -1;
  std::int32_t FDNum = -1;
  std::int64_t CreatedTime = -1;  // milliseconds since the Unix epoch
};

// The scan's view of one process: the name with the truncated-name rule
// applied, and the whole command line.
struct ProcessIdentity {
  std::string name;
  std::string cmdline;
};
// The name the kernel reports, replaced by the last path element of the
// first argument when the kernel truncated it (15 characters or more) and
// that element begins with it.
std::string ProcessName(std::string_view status_name, std::string_view raw_cmdline);
// Whether some condition of some task holds for the process.
bool MatchesAnyTask(const std::vector<master::ProcessTask>& tasks, const ProcessIdentity& p);

// Seams of the process collector; the defaults are production behaviour.
struct ProcessOptions {
  const master::TaskRegistry* registry = &master::Jobs();  // where the tasks come from
  std::chrono::milliseconds cpu_window{std::chrono::seconds(1)};
};

class processCollector final : public PeriodicCollector {
 public:
  processCollector(const log::Log& logger, std::int64_t interval, std::string ip,
                   const Options& options, ProcessOptions process_options);
  ~processCollector() override { Stop(); }

  // The thread totals of the moment over `pids`, the listing of /proc, and
  // `listed`, how that listing went (a failed one fails the totals). A
  // process that ended between the listing of /proc and the listing of its
  // threads is left out; any other failure to list a task directory fails
  // the whole total.
  [[nodiscard]] absl::StatusOr<Process> ProcessPercentThread(const std::vector<std::int32_t>& pids,
                                                             const absl::Status& listed);
  // The processes among `pids` that match a task (each once, in pid order)
  // and the number of processes by state letter. Children of pid 2 (kernel
  // threads) are neither counted nor matched.
  std::pair<std::vector<processStat>, std::map<std::string, int>> filterProcess(
      const std::vector<std::int32_t>& pids);
  // Fills the values of every entry, CPU over one shared window.
  void fillProcesses(std::vector<processStat>& entries);

 private:
  void sample() override;
  bool prepared() const override;
  void emit(Emitter& out) const override;

  const ProcessOptions process_options_;
  // Used by the sampling loop only; the vectors keep their capacity.
  hoststat::ProcessReader reader_;
  std::vector<std::int32_t> pids_;
  std::vector<std::int32_t> tids_;
  // Guarded by lock.
  std::vector<processStat> current;
  std::map<std::string, int> status;
  std::optional<Process> process;
};

std::shared_ptr<processCollector> NewProcessCollector(const log::Log& logger,
                                                      std::int64_t interval, const std::string& ip,
                                                      const Options& options = {},
                                                      ProcessOptions process_options = {});

}  // namespace omra::collector
