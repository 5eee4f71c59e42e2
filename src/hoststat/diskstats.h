// Block-device I/O counters from <root>/proc/diskstats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "hoststat/proc_file.h"

namespace omra::hoststat {

struct IOCounters {
  std::string name;
  std::uint64_t read_count = 0;
  std::uint64_t merged_read_count = 0;
  std::uint64_t read_bytes = 0;
  std::uint64_t read_time = 0;  // ms
  std::uint64_t write_count = 0;
  std::uint64_t merged_write_count = 0;
  std::uint64_t write_bytes = 0;
  std::uint64_t write_time = 0;  // ms
  std::uint64_t iops_in_progress = 0;
  std::uint64_t io_time = 0;           // ms
  std::uint64_t weighted_io_time = 0;  // ms

  bool operator==(const IOCounters&) const = default;
};

// Clears *out and appends one record per line with at least 14 fields, in file
// order; sector counts become bytes (x 512). Devices whose eleven counters are
// all 0 are left out; partitions, loop, RAM and device-mapper devices are kept.
// A counter that is not a number skips its line and is reported in the error.
absl::Status ParseDiskstats(std::string_view content, std::vector<IOCounters>* out);

// Thread-compatible.
class DiskstatsReader {
 public:
  explicit DiskstatsReader(std::string root = "/");
  absl::Status Read(std::vector<IOCounters>* out);

 private:
  const std::string path_;
  FileBuffer buf_;
};

}  // namespace omra::hoststat
