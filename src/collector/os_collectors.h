// The OS collectors this component builds, in the order the start routine
// hands them to the consume wiring.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "collector/cpu_collector.h"
#include "collector/disk_collector.h"
#include "collector/memory_collector.h"
#include "collector/net_collector.h"
#include "log/log.h"
#include "metric/pipeline.h"

namespace omra::collector {

// CPU, memory, disk I/O, disk usage, network I/O and connection states, each
// with its sampling loop started. The full start-routine list also has the
// host collector before CPU and the process and kernel-log collectors after
// connection states; those are built elsewhere and must be inserted at those
// positions by the caller.
std::vector<std::shared_ptr<metric::Collector>> NewOsCollectors(const log::Log& logger,
                                                                std::int64_t interval,
                                                                const std::string& ip);

}  // namespace omra::collector
