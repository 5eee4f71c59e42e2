// The nine OS collectors, in the order the start routine hands them to the
// consume wiring: host, CPU, memory, disk I/O, disk usage, network I/O,
// connection states, processes, kernel log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "collector/cpu_collector.h"
#include "collector/disk_collector.h"
#include "collector/host_collector.h"
#include "collector/klog_collector.h"
#include "collector/memory_collector.h"
#include "collector/net_collector.h"
#include "collector/process_collector.h"
#include "log/log.h"
#include "metric/pipeline.h"

namespace omra::collector {

// Builds the nine, each with its sampling job scheduled (the kernel-log
// collector: its follower task started). `klog_dir` holds the kernel-log position file. The
// kernel-log collector follows kDefaultKlogFile, or the file named by the
// environment variable kKlogFileEnv when that is set (logged at warn level).
std::vector<std::shared_ptr<metric::Collector>> NewOsCollectors(const log::Log& logger,
                                                                std::int64_t interval,
                                                                const std::string& ip,
                                                                const std::string& klog_dir);

}  // namespace omra::collector
