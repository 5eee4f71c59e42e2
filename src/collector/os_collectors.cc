#include "collector/os_collectors.h"

#include <cstdlib>

namespace omra::collector {

std::vector<std::shared_ptr<metric::Collector>> NewOsCollectors(const log::Log& logger,
                                                                std::int64_t interval,
                                                                const std::string& ip,
                                                                const std::string& klog_dir) {
  KlogOptions klog;
  if (const char* file = std::getenv(kKlogFileEnv); file != nullptr && *file != '\0') {
    klog.file = file;
    logger.Warn("kernel log file moved by the environment",
                {log::String("env", kKlogFileEnv), log::String("path", klog.file)});
  }
  return {
      NewHostCollector(logger, interval, ip),
      NewCpuCollector(logger, interval, ip),
      NewMemoryCollector(logger, interval, ip),
      NewDiskIOCollector(logger, interval, ip),
      NewDiskDfCollector(logger, interval, ip),
      NewNetIOCollector(logger, interval, ip),
      NewNetStatCollector(logger, interval, ip),
      NewProcessCollector(logger, interval, ip),
      NewKLogCollector(logger, interval, ip, klog_dir, std::move(klog)),
  };
}

}  // namespace omra::collector
