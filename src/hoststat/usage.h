// File-system usage of a mount point, through statfs(2).
#pragma once

#include <cstdint>
#include <string>

#include "absl/status/statusor.h"

namespace omra::hoststat {

struct UsageStat {
  std::uint64_t total = 0;
  std::uint64_t free = 0;  // available to unprivileged users
  std::uint64_t used = 0;
  double used_percent = 0;
  std::uint64_t inodes_total = 0;
  std::uint64_t inodes_free = 0;
  std::uint64_t inodes_used = 0;
  double inodes_used_percent = 0;

  bool operator==(const UsageStat&) const = default;
};

// The statfs fields the record is built from; block counts are in units of
// block_size.
struct StatfsFields {
  std::uint64_t block_size = 0;
  std::uint64_t blocks = 0;
  std::uint64_t blocks_free = 0;
  std::uint64_t blocks_available = 0;
  std::uint64_t files = 0;
  std::uint64_t files_free = 0;
};

// used = size of (blocks - free blocks); used percent = used / (used + free),
// 0 when that is 0. File systems without inode accounting (files 0), or whose
// free count exceeds the total, report 0 inodes used and 0 percent.
UsageStat UsageFromStatfs(const StatfsFields& f);

// statfs(2) of path. Errors read "statfs <path>: <reason>".
[[nodiscard]] absl::StatusOr<UsageStat> ReadUsage(const std::string& path);

}  // namespace omra::hoststat
