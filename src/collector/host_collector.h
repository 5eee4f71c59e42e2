// hostCollector: the host's 1-, 5- and 15-minute load averages and, for every
// port the agent master asked this host to watch, whether some TCP or UDP
// socket uses that port locally ("sys_host_port_alive", tag "port").
//
// Each port is checked by one shell pipeline around `ss`, run in a process
// group of its own and killed with it after the time-out; ports are checked
// one after another, and the first command that fails ends that cycle's port
// checks. Port samples carry the time of their check. Readings go on before
// the collector's queue is attached; the last one is emitted once it is.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "collector/periodic_collector.h"
#include "hoststat/load.h"
#include "master/task_registry.h"

namespace omra::collector {

// The port check's command text for one port.
std::string PortCommandText(std::uint32_t port);

struct ShellResult {
  std::string output;   // standard output, also what was captured before a kill
  absl::Status error;   // non-zero exit, start failure, or a failed kill
  bool timed_out = false;
};
// Runs "sh -c <text>" as the leader of a new process group, its standard
// output captured, and waits through CmdRunWithTimeout.
using ShellRunner =
    std::function<ShellResult(const std::string& text, std::chrono::milliseconds timeout)>;
ShellResult RunShell(const std::string& text, std::chrono::milliseconds timeout);

// Seams of the host collector; the defaults are production behaviour.
struct HostOptions {
  const master::TaskRegistry* registry = &master::Jobs();  // where the ports come from
  ShellRunner shell = RunShell;
  std::chrono::milliseconds port_timeout{std::chrono::seconds(5)};
};

class hostCollector final : public PeriodicCollector {
 public:
  hostCollector(const log::Log& logger, std::int64_t interval, std::string ip,
                const Options& options, HostOptions host_options);
  ~hostCollector() override { Stop(); }

  // One port cycle over a snapshot of the port list; returns its samples.
  std::vector<metric::MetricSample> PortMetrics();

 private:
  void sample() override;
  bool prepared() const override;
  void emit(Emitter& out) const override;

  const HostOptions host_options_;
  hoststat::LoadAvgReader reader_;  // used by the sampling loop only
  // Guarded by lock.
  std::optional<hoststat::LoadAvg> loadAvg;
  std::vector<metric::MetricSample> portMetrics;
};

std::shared_ptr<hostCollector> NewHostCollector(const log::Log& logger, std::int64_t interval,
                                                const std::string& ip, const Options& options = {},
                                                HostOptions host_options = {});

}  // namespace omra::collector
