// Load averages from <root>/proc/loadavg, or from the sysinfo system call when
// that file cannot be read or parsed.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "hoststat/proc_file.h"

namespace omra::hoststat {

struct LoadAvg {
  double load1 = 0;
  double load5 = 0;
  double load15 = 0;

  bool operator==(const LoadAvg&) const = default;
};

// The first three fields of /proc/loadavg.
[[nodiscard]] absl::StatusOr<LoadAvg> ParseLoadAvg(std::string_view content);
// The three loads of sysinfo(2), divided by 65536.
[[nodiscard]] absl::StatusOr<LoadAvg> SysinfoLoadAvg();

// Thread-compatible.
class LoadAvgReader {
 public:
  explicit LoadAvgReader(std::string root = "/");
  // The file's values; the sysinfo values when the file fails. Fails only
  // when both fail (with the file's error).
  [[nodiscard]] absl::StatusOr<LoadAvg> Read();

 private:
  const std::string path_;
  FileBuffer buf_{256};
};

}  // namespace omra::hoststat
