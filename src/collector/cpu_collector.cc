#include "collector/cpu_collector.h"

#include "collector/history.h"

namespace omra::collector {

cpuCollector::cpuCollector(const log::Log& logger, std::int64_t interval, std::string ip,
                           const Options& options)
    : PeriodicCollector("cpuCollector", logger, interval, std::move(ip), options),
      reader_(options.root) {}

void cpuCollector::sample() {
  reader_.Read(&reading_);
  if (!reading_.times_error.ok())
    logger.Error("[collect]get cpu times err", {log::Error(reading_.times_error)});
  if (!reading_.percents_error.ok()) {
    logger.Error("[collect]collect get part cpu usage err", {log::Error(reading_.percents_error)});
  }
  if (!reading_.total_error.ok())
    logger.Error("[collect]get cpu usage err", {log::Error(reading_.total_error)});

  std::vector<cpuUsage> current;
  current.reserve(reading_.times.size());
  for (const hoststat::CpuTimes& t : reading_.times) {
    cpuUsage& u = current.emplace_back();
    u.name = t.name;
    u.user = static_cast<double>(t.user);
    u.system = static_cast<double>(t.system);
    u.idle = static_cast<double>(t.idle);
    u.nice = static_cast<double>(t.nice);
    u.iowait = static_cast<double>(t.iowait);
    u.irq = static_cast<double>(t.irq);
    u.softirq = static_cast<double>(t.softirq);
    u.steal = static_cast<double>(t.steal);
    u.guest = static_cast<double>(t.guest);
    u.guest_nice = static_cast<double>(t.guest_nice);
    u.updateTotal();
  }
  std::vector<std::pair<std::string, double>> percents;
  for (std::size_t i = 0; i < reading_.percents.size() && i < reading_.times.size(); ++i) {
    percents.emplace_back(reading_.times[i].name, reading_.percents[i]);
  }
  std::vector<double> total;
  if (reading_.total_percent) total.push_back(*reading_.total_percent);

  auto write = BeginStore();
  history[1] = std::move(history[0]);
  history[0] = std::move(current);
  cpuPercents = std::move(percents);
  cpuPercent = std::move(total);
}

bool cpuCollector::prepared() const { return !history[0].empty() && !history[1].empty(); }

void cpuCollector::emit(Emitter& out) const {
  int c50 = 0, c70 = 0, c85 = 0, c90 = 0;
  ForEachPair(history[0], history[1], [&](const cpuUsage& cur, const cpuUsage& prev) {
    const double diff_total = cur.Total - prev.Total;
    if (diff_total < 0) return;  // the CPU's counters restarted: no shares this cycle
    auto share = [diff_total](double c, double p) {
      return diff_total == 0 ? 0 : 100 * (c - p) / diff_total;
    };
    const metric::TagMap tags = {{"cpu", cur.name}};
    out("sys_host_cpu_iowait", share(cur.iowait, prev.iowait), tags);
    out("sys_host_cpu_irq", share(cur.irq, prev.irq), tags);
    const double softirq = share(cur.softirq, prev.softirq);
    out("sys_host_cpu_softirq", softirq, tags);
    out("sys_host_cpu_idle", share(cur.idle, prev.idle), tags);
    out("sys_host_cpu_user", share(cur.user, prev.user), tags);
    out("sys_host_cpu_nice", share(cur.nice, prev.nice), tags);
    out("sys_host_cpu_steal", share(cur.steal, prev.steal), tags);
    out("sys_host_cpu_guest", share(cur.guest, prev.guest), tags);
    out("sys_host_cpu_system", share(cur.system, prev.system), tags);
    c50 += softirq >= 50;
    c70 += softirq >= 70;
    c85 += softirq >= 85;
    c90 += softirq >= 90;
  });
  out("sys_host_cpu_softirq_higher50", c50);
  // The metric named 75 counts CPUs at 70 percent or more.
  out("sys_host_cpu_softirq_higher75", c70);
  out("sys_host_cpu_softirq_higher85", c85);
  out("sys_host_cpu_softirq_higher90", c90);
  for (const auto& [name, percent] : cpuPercents)
    out("sys_host_cpu_usage", percent, {{"cpu", name}});
  if (!cpuPercent.empty()) out("sys_host_cpu_all_usage", cpuPercent.front());
}

std::shared_ptr<cpuCollector> NewCpuCollector(const log::Log& logger, std::int64_t interval,
                                              const std::string& ip, const Options& options) {
  return StartCollector(std::make_shared<cpuCollector>(logger, interval, ip, options));
}

}  // namespace omra::collector
