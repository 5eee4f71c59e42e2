#include "collector/memory_collector.h"

#include "collector/history.h"

namespace omra::collector {
namespace {
double Percent(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}
}  // namespace

memoryCollector::memoryCollector(const log::Log& logger, std::int64_t interval, std::string ip,
                                 const Options& options)
    : PeriodicCollector("memoryCollector", logger, interval, std::move(ip), options),
      reader_(options.root) {}

void memoryCollector::sample() {
  absl::StatusOr<hoststat::VirtualMemory> vm = reader_.Read();
  if (!vm.ok()) logger.Error("[cllect]get memory stats err", {log::Error(vm.status())});
  auto write = BeginStore();
  if (vm.ok()) {
    stats = *vm;
  } else {
    stats.reset();
  }
}

bool memoryCollector::prepared() const { return stats.has_value(); }

void memoryCollector::emit(Emitter& out) const {
  const hoststat::VirtualMemory& m = *stats;
  // "free" in these names stands for the available memory, not MemFree.
  out("sys_host_memory_free_bytes", static_cast<double>(m.available));
  out("sys_host_memory_free_percent", Percent(m.available, m.total));
  out("sys_host_memory_used_bytes", static_cast<double>(m.used));
  out("sys_host_memory_used_percent", m.used_percent);
  // SwapFree above SwapTotal cannot happen on a sane kernel; it is clamped
  // rather than wrapped.
  const std::uint64_t swap_used = m.swap_total > m.swap_free ? m.swap_total - m.swap_free : 0;
  out("sys_host_memory_swap_free_bytes", static_cast<double>(m.swap_free));
  out("sys_host_memory_swap_free_percent", Percent(m.swap_free, m.swap_total));
  out("sys_host_memory_swap_used_bytes", static_cast<double>(swap_used));
  out("sys_host_memory_swap_used_percent", Percent(swap_used, m.swap_total));
}

std::shared_ptr<memoryCollector> NewMemoryCollector(const log::Log& logger, std::int64_t interval,
                                                    const std::string& ip, const Options& options) {
  return StartCollector(std::make_shared<memoryCollector>(logger, interval, ip, options));
}

}  // namespace omra::collector
