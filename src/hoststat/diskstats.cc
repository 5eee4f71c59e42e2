#include "hoststat/diskstats.h"

namespace omra::hoststat {

absl::Status ParseDiskstats(std::string_view content, std::vector<IOCounters>* out) {
  out->clear();
  absl::Status status;
  while (!content.empty()) {
    const std::string_view line = NextLine(&content);
    std::string_view rest = line;
    std::string_view f[14];
    for (std::string_view& field : f) field = NextField(&rest);
    if (f[13].empty()) continue;
    std::uint64_t v[11] = {};
    bool ok = true;
    bool all_zero = true;
    for (int i = 0; i < 11; ++i) {
      ok = ok && ParseUint(f[3 + i], &v[i]);
      all_zero = all_zero && v[i] == 0;
    }
    if (!ok) {
      if (status.ok()) {
        status = MalformedError("/proc/diskstats: bad counter in", line);
      }
      continue;
    }
    if (all_zero) continue;
    IOCounters& c = out->emplace_back();
    c.name.assign(f[2]);
    c.read_count = v[0];
    c.merged_read_count = v[1];
    c.read_bytes = v[2] * 512;
    c.read_time = v[3];
    c.write_count = v[4];
    c.merged_write_count = v[5];
    c.write_bytes = v[6] * 512;
    c.write_time = v[7];
    c.iops_in_progress = v[8];
    c.io_time = v[9];
    c.weighted_io_time = v[10];
  }
  return status;
}

DiskstatsReader::DiskstatsReader(std::string root) : path_(JoinRoot(root, "/proc/diskstats")) {}

absl::Status DiskstatsReader::Read(std::vector<IOCounters>* out) {
  absl::StatusOr<std::string_view> content = buf_.Read(path_);
  if (!content.ok()) {
    out->clear();
    return content.status();
  }
  return ParseDiskstats(*content, out);
}

}  // namespace omra::hoststat
