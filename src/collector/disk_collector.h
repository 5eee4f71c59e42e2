// diskDfCollector: per mounted file system, free and used space and inodes and
// whether it is mounted read-only. diskIOCollector: per block device, request
// rates, throughput, merges, busy time and average wait from two consecutive
// /proc/diskstats readings.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "absl/status/statusor.h"
#include "collector/periodic_collector.h"
#include "hoststat/diskstats.h"
#include "hoststat/mounts.h"
#include "hoststat/usage.h"

namespace omra::collector {

struct diskState {
  hoststat::UsageStat usage;
  double ReadOnly = 0;  // 1 when mounted read-only
};

// Usage of a mount point (as written in the mount table). The default is
// statfs(2) of the mount point under Options::root.
using UsageFunc = std::function<absl::StatusOr<hoststat::UsageStat>(const std::string& mountpoint)>;

// Mount points under these prefixes are never measured (a plain text prefix
// test, so /devel and /system are skipped too).
bool SkippedMountpoint(const std::string& mountpoint);

class diskDfCollector final : public PeriodicCollector {
 public:
  diskDfCollector(const log::Log& logger, std::int64_t interval, std::string ip,
                  const Options& options, UsageFunc usage);
  ~diskDfCollector() override { Stop(); }

 private:
  void sample() override;
  bool prepared() const override;
  void emit(Emitter& out) const override;

  hoststat::PartitionReader reader_;  // used by the sampling loop only
  const UsageFunc usage_;

  // Guarded by lock. Every mount of the last cycle in table order, and the
  // usage of those that were measured, by mount point.
  std::vector<hoststat::Partition> partitions;
  std::unordered_map<std::string, diskState> stats;
};

std::shared_ptr<diskDfCollector> NewDiskDfCollector(const log::Log& logger, std::int64_t interval,
                                                    const std::string& ip,
                                                    const Options& options = {},
                                                    UsageFunc usage = {});

class diskIOCollector final : public PeriodicCollector {
 public:
  diskIOCollector(const log::Log& logger, std::int64_t interval, std::string ip,
                  const Options& options);
  ~diskIOCollector() override { Stop(); }

 private:
  void sample() override;
  bool prepared() const override;
  void emit(Emitter& out) const override;
  // Average wait of one device over the last cycle, divided by the seconds
  // between the readings; absent when a counter went backwards.
  std::optional<double> ioAwait(const hoststat::IOCounters& current,
                                const hoststat::IOCounters& previous) const;

  hoststat::DiskstatsReader reader_;  // used by the sampling loop only
  // Guarded by lock. [0] current reading, [1] previous, in /proc/diskstats order.
  std::vector<hoststat::IOCounters> history[2];
};

std::shared_ptr<diskIOCollector> NewDiskIOCollector(const log::Log& logger, std::int64_t interval,
                                                    const std::string& ip,
                                                    const Options& options = {});

}  // namespace omra::collector
