#include "hoststat/memory.h"

#include <unistd.h>

#include <algorithm>

#include "absl/status/status.h"

namespace omra::hoststat {

absl::StatusOr<Meminfo> ParseMeminfo(std::string_view content) {
  Meminfo info;
  while (!content.empty()) {
    std::string_view line = NextLine(&content);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    std::uint64_t* slot = nullptr;
    bool* seen = nullptr;
    if (key == "MemTotal") {
      slot = &info.mem_total;
      seen = &info.has_mem_total;
    } else if (key == "MemFree") {
      slot = &info.mem_free;
    } else if (key == "Buffers") {
      slot = &info.buffers;
    } else if (key == "Cached") {
      slot = &info.cached;
    } else if (key == "SReclaimable") {
      slot = &info.s_reclaimable;
      seen = &info.has_s_reclaimable;
    } else if (key == "SwapTotal") {
      slot = &info.swap_total;
    } else if (key == "SwapFree") {
      slot = &info.swap_free;
    } else if (key == "Active(file)") {
      slot = &info.active_file;
      seen = &info.has_active_file;
    } else if (key == "Inactive(file)") {
      slot = &info.inactive_file;
      seen = &info.has_inactive_file;
    } else if (key != "MemAvailable") {
      continue;
    }
    std::string_view rest = line.substr(colon + 1);
    const std::string_view number = NextField(&rest);
    const std::string_view unit = NextField(&rest);
    std::uint64_t value = 0;
    if (!ParseUint(number, &value)) {
      return MalformedError("/proc/meminfo: bad value in", line);
    }
    if (unit == "kB") value *= 1024;
    if (slot == nullptr) {
      info.mem_available = value;
    } else {
      *slot = value;
      if (seen != nullptr) *seen = true;
    }
  }
  if (!info.has_mem_total) return absl::InvalidArgumentError("/proc/meminfo: no MemTotal line");
  return info;
}

absl::StatusOr<std::uint64_t> ParseZoneinfoLowPages(std::string_view content) {
  std::uint64_t sum = 0;
  bool any = false;
  while (!content.empty()) {
    std::string_view line = NextLine(&content);
    if (NextField(&line) != "low") continue;
    std::uint64_t pages = 0;
    const std::string_view number = NextField(&line);
    if (!ParseUint(number, &pages)) {
      return MalformedError("/proc/zoneinfo: bad low watermark", number);
    }
    sum += pages;
    any = true;
  }
  if (!any) return absl::InvalidArgumentError("/proc/zoneinfo: no low watermark");
  return sum;
}

VirtualMemory ComputeVirtualMemory(const Meminfo& info,
                                   std::optional<std::uint64_t> low_watermark_bytes) {
  VirtualMemory vm;
  vm.total = info.mem_total;
  vm.free = info.mem_free;
  vm.buffers = info.buffers;
  vm.cached = info.cached + info.s_reclaimable;
  vm.swap_total = info.swap_total;
  vm.swap_free = info.swap_free;
  if (info.mem_available) {
    vm.available = *info.mem_available;
  } else if (info.has_active_file && info.has_inactive_file && info.has_s_reclaimable &&
             low_watermark_bytes) {
    const std::int64_t low = static_cast<std::int64_t>(*low_watermark_bytes);
    const std::int64_t page_cache =
        static_cast<std::int64_t>(info.active_file + info.inactive_file);
    const std::int64_t reclaimable = static_cast<std::int64_t>(info.s_reclaimable);
    const std::int64_t available = static_cast<std::int64_t>(info.mem_free) + page_cache +
                                   reclaimable - low - std::min(page_cache / 2, low) -
                                   std::min(reclaimable / 2, low);
    vm.available = available > 0 ? static_cast<std::uint64_t>(available) : 0;
  } else {
    vm.available = vm.cached + vm.free;
  }
  // In containers and on some kernels Cached can exceed what is not free;
  // a used figure below zero would otherwise wrap around to 2^64.
  const std::uint64_t not_used = vm.free + vm.buffers + vm.cached;
  vm.used = vm.total > not_used ? vm.total - not_used : 0;
  vm.used_percent =
      vm.total == 0 ? 0 : 100.0 * static_cast<double>(vm.used) / static_cast<double>(vm.total);
  return vm;
}

std::uint64_t PageSize() {
  static const std::uint64_t size = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::uint64_t>(n) : 4096;
  }();
  return size;
}

MemoryReader::MemoryReader(std::string root)
    : meminfo_path_(JoinRoot(root, "/proc/meminfo")),
      zoneinfo_path_(JoinRoot(root, "/proc/zoneinfo")),
      buf_(8192) {}

absl::StatusOr<VirtualMemory> MemoryReader::Read() {
  absl::StatusOr<std::string_view> content = buf_.Read(meminfo_path_);
  if (!content.ok()) return content.status();
  absl::StatusOr<Meminfo> info = ParseMeminfo(*content);
  if (!info.ok()) return info.status();
  std::optional<std::uint64_t> low;
  if (!info->mem_available && info->has_active_file && info->has_inactive_file &&
      info->has_s_reclaimable) {
    // Only kernels before 3.14 lack MemAvailable; the zone table is read then only.
    absl::StatusOr<std::string_view> zones = buf_.Read(zoneinfo_path_);
    if (zones.ok()) {
      absl::StatusOr<std::uint64_t> pages = ParseZoneinfoLowPages(*zones);
      if (pages.ok()) low = *pages * PageSize();
    }
  }
  return ComputeVirtualMemory(*info, low);
}

}  // namespace omra::hoststat
