// Host memory from <root>/proc/meminfo (and /proc/zoneinfo on kernels that do
// not report MemAvailable).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "hoststat/proc_file.h"

namespace omra::hoststat {

// The raw /proc/meminfo lines the memory record is built from, in bytes.
struct Meminfo {
  std::uint64_t mem_total = 0;
  std::uint64_t mem_free = 0;
  std::uint64_t buffers = 0;
  std::uint64_t cached = 0;
  std::uint64_t s_reclaimable = 0;
  std::uint64_t swap_total = 0;
  std::uint64_t swap_free = 0;
  std::uint64_t active_file = 0;
  std::uint64_t inactive_file = 0;
  std::optional<std::uint64_t> mem_available;
  bool has_mem_total = false;
  bool has_active_file = false;
  bool has_inactive_file = false;
  bool has_s_reclaimable = false;
};

// The memory record, in bytes.
struct VirtualMemory {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
  std::uint64_t buffers = 0;
  std::uint64_t cached = 0;  // Cached + SReclaimable
  std::uint64_t available = 0;
  std::uint64_t used = 0;   // total - free - buffers - cached, never below 0
  double used_percent = 0;  // 100 * used / total, 0 when total is 0
  std::uint64_t swap_total = 0;
  std::uint64_t swap_free = 0;

  bool operator==(const VirtualMemory&) const = default;
};

// Parses /proc/meminfo (values in kB are multiplied by 1024). Lines this record
// does not use are ignored; a used line whose value is not a number, or a file
// without MemTotal, is an error.
[[nodiscard]] absl::StatusOr<Meminfo> ParseMeminfo(std::string_view content);

// Sum of the "low" watermarks of all zones of /proc/zoneinfo, in pages.
[[nodiscard]] absl::StatusOr<std::uint64_t> ParseZoneinfoLowPages(std::string_view content);

// Builds the record. When MemAvailable is absent and Active(file),
// Inactive(file) and SReclaimable are present, available is the kernel's own
// estimate from `low_watermark_bytes`; without zone data (nullopt), or without
// those lines, available is cached + free. Results never go below 0.
VirtualMemory ComputeVirtualMemory(const Meminfo& info,
                                   std::optional<std::uint64_t> low_watermark_bytes);

// The system page size, from sysconf.
std::uint64_t PageSize();

// Thread-compatible.
class MemoryReader {
 public:
  explicit MemoryReader(std::string root = "/");
  [[nodiscard]] absl::StatusOr<VirtualMemory> Read();

 private:
  const std::string meminfo_path_;
  const std::string zoneinfo_path_;
  FileBuffer buf_;
};

}  // namespace omra::hoststat
