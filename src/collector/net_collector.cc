#include "collector/net_collector.h"

#include <optional>
#include <utility>

#include "collector/history.h"

namespace omra::collector {
namespace {

// Dropped packets per received (or sent) packet, in percent; absent when
// either rate is.
std::optional<double> DroppedPercent(std::optional<double> dropped, std::optional<double> pps) {
  if (!dropped || !pps) return std::nullopt;
  return *pps == 0 ? 0 : 100 * *dropped / *pps;
}

}  // namespace

netIOCollector::netIOCollector(const log::Log& logger, std::int64_t interval, std::string ip,
                               const Options& options)
    : PeriodicCollector("netIOCollector", logger, interval, std::move(ip), options),
      reader_(options.root) {}

void netIOCollector::sample() {
  std::vector<hoststat::NetIOCounters> current;
  if (absl::Status s = reader_.Read(&current); !s.ok()) {
    logger.Error("[collect]get net io stats err:", {log::Error(s)});
  }
  auto write = BeginStore();
  history[1] = std::move(history[0]);
  history[0] = std::move(current);
}

bool netIOCollector::prepared() const { return !history[0].empty() && !history[1].empty(); }

void netIOCollector::emit(Emitter& out) const {
  ForEachPair(history[0], history[1],
              [&](const hoststat::NetIOCounters& cur, const hoststat::NetIOCounters& prev) {
                const metric::TagMap tags = {{"iface", cur.name}};
                const std::optional<double> in_pps = Rate(cur.packets_recv, prev.packets_recv);
                const std::optional<double> out_pps = Rate(cur.packets_sent, prev.packets_sent);
                const std::optional<double> in_dropped = Rate(cur.dropin, prev.dropin);
                const std::optional<double> out_dropped = Rate(cur.dropout, prev.dropout);
                out("sys_host_net_in_bytes", Rate(cur.bytes_recv, prev.bytes_recv), tags);
                out("sys_host_net_out_bytes", Rate(cur.bytes_sent, prev.bytes_sent), tags);
                out("sys_host_net_in_errors", Rate(cur.errin, prev.errin), tags);
                out("sys_host_net_out_errors", Rate(cur.errout, prev.errout), tags);
                out("sys_host_net_in_pps", in_pps, tags);
                out("sys_host_net_out_pps", out_pps, tags);
                out("sys_host_net_in_dropped", in_dropped, tags);
                out("sys_host_net_out_dropped", out_dropped, tags);
                // Drops are not part of the packet count, so these can exceed 100.
                out("sys_host_net_in_dropped_percent", DroppedPercent(in_dropped, in_pps), tags);
                out("sys_host_net_out_dropped_percent", DroppedPercent(out_dropped, out_pps), tags);
              });
}

std::shared_ptr<netIOCollector> NewNetIOCollector(const log::Log& logger, std::int64_t interval,
                                                  const std::string& ip, const Options& options) {
  return StartCollector(std::make_shared<netIOCollector>(logger, interval, ip, options));
}

netStatCollector::netStatCollector(const log::Log& logger, std::int64_t interval, std::string ip,
                                   const Options& options)
    : PeriodicCollector("netStatCollector", logger, interval, std::move(ip), options),
      reader_(options.root) {}

void netStatCollector::sample() {
  // Only TCP states are reported. UDP and Unix sockets can only decide
  // whether anything is emitted at all (a host with sockets but no TCP ones
  // reports three zeros), so they are read only when TCP has none.
  absl::Status status = reader_.Read(hoststat::ConnectionReader::kTcp, &counts_);
  if (counts_.Total() == 0) {
    hoststat::ConnectionCounts stateless;
    absl::Status s = reader_.Read(
        hoststat::ConnectionReader::kUdp | hoststat::ConnectionReader::kUnix, &stateless);
    if (status.ok()) status = std::move(s);
    counts_.stateless += stateless.Total();
  }
  if (!status.ok()) logger.Error("[collect]get first net connections failed", {log::Error(status)});
  auto write = BeginStore();
  history = counts_;
}

// Nothing is reported for a host without any socket.
bool netStatCollector::prepared() const { return history.Total() > 0; }

void netStatCollector::emit(Emitter& out) const {
  // TCP state codes of the kernel (include/net/tcp_states.h).
  constexpr int kEstablished = 1, kTimeWait = 6, kCloseWait = 8;
  auto count = [this](int code) { return static_cast<double>(history.tcp[code]); };
  out("sys_host_net_closewait_count", count(kCloseWait));
  out("sys_host_net_establish_count", count(kEstablished));
  out("sys_host_net_timewait_count", count(kTimeWait));
}

std::shared_ptr<netStatCollector> NewNetStatCollector(const log::Log& logger, std::int64_t interval,
                                                      const std::string& ip,
                                                      const Options& options) {
  return StartCollector(std::make_shared<netStatCollector>(logger, interval, ip, options));
}

}  // namespace omra::collector
