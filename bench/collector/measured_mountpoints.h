// The mount points that the disk usage collector measures on this host, for
// the baselines of the collector benchmarks.
#pragma once

#include <string>
#include <vector>

#include "collector/disk_collector.h"
#include "hoststat/mounts.h"

namespace omra::collector {

inline std::vector<std::string> MeasuredMountpoints() {
  std::vector<hoststat::Partition> parts;
  (void)hoststat::PartitionReader().Read(&parts);
  std::vector<std::string> out;
  for (const auto& p : parts) {
    if (!SkippedMountpoint(p.mountpoint)) out.push_back(p.mountpoint);
  }
  return out;
}

}  // namespace omra::collector
