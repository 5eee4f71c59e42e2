#include "collector/disk_collector.h"

#include <utility>

#include "collector/history.h"
#include "hoststat/proc_file.h"

namespace omra::collector {

bool SkippedMountpoint(const std::string& mountpoint) {
  for (const char* prefix : {"/dev", "/proc", "/sys", "/run"}) {
    if (mountpoint.starts_with(prefix)) return true;
  }
  return false;
}

diskDfCollector::diskDfCollector(const log::Log& logger, std::int64_t interval, std::string ip,
                                 const Options& options, UsageFunc usage)
    : PeriodicCollector("diskDfCollector", logger, interval, std::move(ip), options),
      reader_(options.root),
      usage_(usage ? std::move(usage) : [root = options.root](const std::string& mountpoint) {
        return hoststat::ReadUsage(hoststat::JoinRoot(root, mountpoint));
      }) {}

void diskDfCollector::sample() {
  std::vector<hoststat::Partition> mounts;
  if (absl::Status s = reader_.Read(&mounts); !s.ok()) {
    logger.Error("[collect]get disk partition stats err", {log::Error(s)});
  }
  // Measured before the write lock is taken, so a slow statfs does not hold
  // back the emission of the previous cycle.
  std::unordered_map<std::string, diskState> measured;
  for (const hoststat::Partition& p : mounts) {
    if (SkippedMountpoint(p.mountpoint)) continue;
    absl::StatusOr<hoststat::UsageStat> usage = usage_(p.mountpoint);
    if (!usage.ok()) {
      logger.Error("[collect]get mountpoint usage stats err",
                   {log::String("mountpoint", p.mountpoint), log::Error(usage.status())});
      continue;
    }
    // A mount point stacked twice is measured twice; the later record wins.
    diskState& state = measured[p.mountpoint];
    state.usage = *usage;
    state.ReadOnly = !p.opts.empty() && p.opts.front() == "ro" ? 1 : 0;
  }
  auto write = BeginStore();
  partitions = std::move(mounts);
  stats = std::move(measured);
}

bool diskDfCollector::prepared() const { return !stats.empty() && !partitions.empty(); }

void diskDfCollector::emit(Emitter& out) const {
  for (const hoststat::Partition& p : partitions) {
    const auto it = stats.find(p.mountpoint);
    if (it == stats.end()) continue;
    const hoststat::UsageStat& u = it->second.usage;
    const metric::TagMap tags = {{"device", p.device}, {"mount", p.mountpoint}};
    out("sys_host_disk_df_free_bytes", static_cast<double>(u.free), tags);
    out("sys_host_disk_df_free_percent", 100 - u.used_percent, tags);
    out("sys_host_disk_df_used_bytes", static_cast<double>(u.used), tags);
    out("sys_host_disk_df_used_percent", u.used_percent, tags);
    out("sys_host_disk_inodes_used_percent", u.inodes_used_percent, tags);
    out("sys_host_disk_inodes_free_percent", 100 - u.inodes_used_percent, tags);
    out("sys_host_disk_inodes_used", static_cast<double>(u.inodes_used), tags);
    out("sys_host_disk_inodes_free", static_cast<double>(u.inodes_free), tags);
    out("sys_host_disk_fs_ro", it->second.ReadOnly, tags);
  }
}

std::shared_ptr<diskDfCollector> NewDiskDfCollector(const log::Log& logger, std::int64_t interval,
                                                    const std::string& ip, const Options& options,
                                                    UsageFunc usage) {
  return StartCollector(
      std::make_shared<diskDfCollector>(logger, interval, ip, options, std::move(usage)));
}

diskIOCollector::diskIOCollector(const log::Log& logger, std::int64_t interval, std::string ip,
                                 const Options& options)
    : PeriodicCollector("diskIOCollector", logger, interval, std::move(ip), options),
      reader_(options.root) {}

void diskIOCollector::sample() {
  std::vector<hoststat::IOCounters> current;
  if (absl::Status s = reader_.Read(&current); !s.ok()) {
    logger.Error("[collect]get disk io stats err:", {log::Error(s)});
  }
  auto write = BeginStore();
  history[1] = std::move(history[0]);
  history[0] = std::move(current);
}

bool diskIOCollector::prepared() const { return !history[0].empty() && !history[1].empty(); }

std::optional<double> diskIOCollector::ioAwait(const hoststat::IOCounters& cur,
                                               const hoststat::IOCounters& prev) const {
  if (!Advanced({{cur.read_count, prev.read_count},
                 {cur.write_count, prev.write_count},
                 {cur.read_time, prev.read_time},
                 {cur.write_time, prev.write_time}}) ||
      Elapsed() <= 0) {
    return std::nullopt;
  }
  const std::uint64_t n = (cur.read_count - prev.read_count) + (cur.write_count - prev.write_count);
  if (n == 0) return 0;
  const std::uint64_t wait = (cur.read_time - prev.read_time) + (cur.write_time - prev.write_time);
  return static_cast<double>(wait) / static_cast<double>(n) / Elapsed();
}

void diskIOCollector::emit(Emitter& out) const {
  ForEachPair(
      history[0], history[1],
      [&](const hoststat::IOCounters& cur, const hoststat::IOCounters& prev) {
        const metric::TagMap tags = {{"disk", cur.name}};
        out("sys_host_disk_io_read_requests", Rate(cur.read_count, prev.read_count), tags);
        out("sys_host_disk_io_write_requests", Rate(cur.write_count, prev.write_count), tags);
        // Milliseconds busy per second of the period: a device busy throughout reports 100000.
        const std::optional<double> busy_ms = Rate(cur.io_time, prev.io_time);
        out("sys_host_disk_io_used_percent",
            busy_ms ? std::optional<double>(*busy_ms * 100) : std::nullopt, tags);
        out("sys_host_disk_io_await", ioAwait(cur, prev), tags);
        out("sys_host_disk_io_throughput_read", Rate(cur.read_bytes, prev.read_bytes), tags);
        out("sys_host_disk_io_throughput_write", Rate(cur.write_bytes, prev.write_bytes), tags);
        out("sys_host_disk_io_rrqm_request", Rate(cur.merged_read_count, prev.merged_read_count),
            tags);
        out("sys_host_disk_io_wrqm_request", Rate(cur.merged_write_count, prev.merged_write_count),
            tags);
      });
}

std::shared_ptr<diskIOCollector> NewDiskIOCollector(const log::Log& logger, std::int64_t interval,
                                                    const std::string& ip, const Options& options) {
  return StartCollector(std::make_shared<diskIOCollector>(logger, interval, ip, options));
}

}  // namespace omra::collector
