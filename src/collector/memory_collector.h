// memoryCollector: available and used memory and free and used swap, in bytes
// and percent, from /proc/meminfo.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "collector/periodic_collector.h"
#include "hoststat/memory.h"

namespace omra::collector {

class memoryCollector final : public PeriodicCollector {
 public:
  memoryCollector(const log::Log& logger, std::int64_t interval, std::string ip,
                  const Options& options);
  ~memoryCollector() override { Stop(); }

 private:
  void sample() override;
  bool prepared() const override;
  void emit(Emitter& out) const override;

  hoststat::MemoryReader reader_;  // used by the sampling loop only
  // Guarded by lock. Absent after a failed read; starts as a record of zeros,
  // which is never emitted because the first event follows the first read.
  std::optional<hoststat::VirtualMemory> stats = hoststat::VirtualMemory{};
};

std::shared_ptr<memoryCollector> NewMemoryCollector(const log::Log& logger, std::int64_t interval,
                                                    const std::string& ip,
                                                    const Options& options = {});

}  // namespace omra::collector
