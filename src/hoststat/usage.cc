#include "hoststat/usage.h"

#include <sys/statfs.h>

#include <cerrno>

#include "absl/status/status.h"

namespace omra::hoststat {

UsageStat UsageFromStatfs(const StatfsFields& f) {
  UsageStat u;
  const std::uint64_t b = f.block_size;
  u.total = b * f.blocks;
  u.free = b * f.blocks_available;
  u.used = f.blocks >= f.blocks_free ? b * (f.blocks - f.blocks_free) : 0;
  const std::uint64_t denominator = u.used + u.free;
  u.used_percent =
      denominator == 0 ? 0 : 100.0 * static_cast<double>(u.used) / static_cast<double>(denominator);
  u.inodes_total = f.files;
  u.inodes_free = f.files_free;
  if (f.files >= f.files_free) {
    u.inodes_used = f.files - f.files_free;
    u.inodes_used_percent =
        f.files == 0 ? 0
                     : 100.0 * static_cast<double>(u.inodes_used) / static_cast<double>(f.files);
  }
  return u;
}

absl::StatusOr<UsageStat> ReadUsage(const std::string& path) {
  struct statfs s {};
  if (::statfs(path.c_str(), &s) != 0) return absl::ErrnoToStatus(errno, "statfs " + path);
  StatfsFields f;
  // Block counts are in fragment-size units; file systems that do not set it use the block size.
  f.block_size = static_cast<std::uint64_t>(s.f_frsize > 0 ? s.f_frsize : s.f_bsize);
  f.blocks = s.f_blocks;
  f.blocks_free = s.f_bfree;
  f.blocks_available = s.f_bavail;
  f.files = s.f_files;
  f.files_free = s.f_ffree;
  return UsageFromStatfs(f);
}

}  // namespace omra::hoststat
