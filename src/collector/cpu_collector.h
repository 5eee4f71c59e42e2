// cpuCollector: per-CPU time shares, busy percentages, soft-interrupt load
// counts and the all-CPU busy percentage, from two consecutive /proc/stat
// readings.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collector/periodic_collector.h"
#include "hoststat/cpu.h"

namespace omra::collector {

// The time record of one CPU. Fields are in clock ticks held as doubles: the
// shares are ratios of tick differences, so the unit cancels out, and whole
// ticks keep a share of exactly 70 percent exact.
struct cpuUsage {
  std::string name;
  double user = 0, system = 0, idle = 0, nice = 0, iowait = 0, irq = 0, softirq = 0, steal = 0,
         guest = 0, guest_nice = 0;
  double Total = 0;

  void updateTotal() {
    Total = user + system + idle + nice + iowait + irq + softirq + steal + guest + guest_nice;
  }
};

class cpuCollector final : public PeriodicCollector {
 public:
  cpuCollector(const log::Log& logger, std::int64_t interval, std::string ip,
               const Options& options);
  ~cpuCollector() override { Stop(); }

 private:
  void sample() override;
  bool prepared() const override;
  void emit(Emitter& out) const override;

  hoststat::CpuReader reader_;    // used by the sampling loop only
  hoststat::CpuReading reading_;  // scratch of the sampling loop

  // Guarded by lock. history[0] is the current reading, history[1] the
  // previous one, each in /proc/stat order.
  std::vector<cpuUsage> history[2];
  std::vector<std::pair<std::string, double>> cpuPercents;  // busy percent by CPU name
  std::vector<double> cpuPercent;                           // the all-CPU busy percent, or empty
};

std::shared_ptr<cpuCollector> NewCpuCollector(const log::Log& logger, std::int64_t interval,
                                              const std::string& ip, const Options& options = {});

}  // namespace omra::collector
