// netIOCollector: per interface, byte, packet, error and drop rates and the
// share of dropped packets, from two consecutive /proc/net/dev readings.
// netStatCollector: the number of TCP connections in CLOSE_WAIT, ESTABLISHED
// and TIME_WAIT.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collector/periodic_collector.h"
#include "hoststat/netconn.h"
#include "hoststat/netdev.h"

namespace omra::collector {

class netIOCollector final : public PeriodicCollector {
 public:
  netIOCollector(const log::Log& logger, std::int64_t interval, std::string ip,
                 const Options& options);
  ~netIOCollector() override { Stop(); }

 private:
  void sample() override;
  bool prepared() const override;
  void emit(Emitter& out) const override;

  hoststat::NetDevReader reader_;  // used by the sampling loop only
  // Guarded by lock. [0] current reading, [1] previous, in /proc/net/dev order.
  std::vector<hoststat::NetIOCounters> history[2];
};

std::shared_ptr<netIOCollector> NewNetIOCollector(const log::Log& logger, std::int64_t interval,
                                                  const std::string& ip,
                                                  const Options& options = {});

class netStatCollector final : public PeriodicCollector {
 public:
  netStatCollector(const log::Log& logger, std::int64_t interval, std::string ip,
                   const Options& options);
  ~netStatCollector() override { Stop(); }

 private:
  void sample() override;
  bool prepared() const override;
  void emit(Emitter& out) const override;

  hoststat::ConnectionReader reader_;  // used by the sampling loop only
  hoststat::ConnectionCounts counts_;  // scratch of the sampling loop
  // Guarded by lock. Sockets by TCP state code; sockets without a TCP state
  // (UDP, Unix) are counted as stateless.
  hoststat::ConnectionCounts history;
};

std::shared_ptr<netStatCollector> NewNetStatCollector(const log::Log& logger, std::int64_t interval,
                                                      const std::string& ip,
                                                      const Options& options = {});

}  // namespace omra::collector
