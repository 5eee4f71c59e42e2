#include "collector/os_collectors.h"

namespace omra::collector {

std::vector<std::shared_ptr<metric::Collector>> NewOsCollectors(const log::Log& logger,
                                                                std::int64_t interval,
                                                                const std::string& ip) {
  return {
      NewCpuCollector(logger, interval, ip),    NewMemoryCollector(logger, interval, ip),
      NewDiskIOCollector(logger, interval, ip), NewDiskDfCollector(logger, interval, ip),
      NewNetIOCollector(logger, interval, ip),  NewNetStatCollector(logger, interval, ip),
  };
}

}  // namespace omra::collector
