// Per-process and process-table statistics from <root>/proc.
//
// Built for a scan of every process each cycle: paths and file contents go
// through buffers that keep their capacity, directories are listed with
// getdents64 into a reused buffer, and parsers return views into the file
// just read. Thread-compatible: one caller at a time per ProcessReader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "hoststat/proc_file.h"

namespace omra::hoststat {

// The lines of /proc/<pid>/status that the process scan uses.
struct ProcStatus {
  std::string_view name;  // "Name:" value, spaces and tabs trimmed
  char state = 0;         // first letter of the "State:" value
  std::int64_t ppid = -1;  // "PPid:" value
  bool has_name = false;
  bool has_state = false;
  bool has_ppid = false;
};
// Never fails: what is missing is marked absent.
ProcStatus ParseProcStatus(std::string_view content);

// Fields of /proc/<pid>/stat (numbered from 1 as in proc(5)).
struct ProcStat {
  std::int64_t ppid = 0;        // 4
  std::uint64_t utime = 0;      // 14, clock ticks
  std::uint64_t stime = 0;      // 15
  std::uint64_t starttime = 0;  // 22, clock ticks after boot
  std::uint64_t blkio = 0;      // 42, block I/O delay in clock ticks (0 when absent)
};
// The command name in parentheses may hold anything, spaces and ")"
// included; fields are counted after its last ")".
[[nodiscard]] absl::StatusOr<ProcStat> ParseProcStat(std::string_view content);

// /proc/<pid>/cmdline split at NUL bytes, empty pieces dropped, joined with
// single spaces.
std::string JoinCmdline(std::string_view raw);
// The same into *out, reusing its capacity.
void JoinCmdlineInto(std::string_view raw, std::string* out);

// Clock ticks per second, from sysconf.
std::uint64_t ClockTicks();

class ProcessReader {
 public:
  explicit ProcessReader(std::string root = "/");

  // Process ids: the numeric entries of /proc, in ascending order.
  [[nodiscard]] absl::Status Pids(std::vector<std::int32_t>* out);
  // Whether /proc/<pid> exists (the process has not ended).
  bool Exists(std::int32_t pid);
  // Adds every entry of /proc/<pid>/task whose name begins with a digit.
  [[nodiscard]] absl::Status ThreadIds(std::int32_t pid, std::vector<std::int32_t>* tids);
  // The trimmed text of /proc/sys/kernel/pid_max.
  [[nodiscard]] absl::StatusOr<std::string> PidMax();

  // The views of the result stay valid until the next call on this reader.
  [[nodiscard]] absl::StatusOr<ProcStatus> Status(std::int32_t pid);
  [[nodiscard]] absl::StatusOr<std::string> Cmdline(std::int32_t pid);
  // The raw contents of /proc/<pid>/cmdline (NUL-separated arguments).
  [[nodiscard]] absl::StatusOr<std::string_view> RawCmdline(std::int32_t pid);
  [[nodiscard]] absl::StatusOr<ProcStat> Stat(std::int32_t pid);
  // Resident size: the second field of /proc/<pid>/statm times the page size.
  [[nodiscard]] absl::StatusOr<std::uint64_t> RssBytes(std::int32_t pid);
  // Entries of /proc/<pid>/fd.
  [[nodiscard]] absl::StatusOr<std::int32_t> FdCount(std::int32_t pid);
  // btime of /proc/stat, Unix seconds.
  [[nodiscard]] absl::StatusOr<std::uint64_t> BootTime();
  // MemTotal of /proc/meminfo, bytes.
  [[nodiscard]] absl::StatusOr<std::uint64_t> MemTotal();

 private:
  // proc_ + "/" + pid + "/" + leaf, in path_.
  const std::string& PidPath(std::int32_t pid, std::string_view leaf);
  // Calls fn(name) for every entry of the directory but "." and "..".
  template <typename Fn>
  absl::Status ForEachEntry(const std::string& dir, Fn&& fn);

  const std::string proc_;  // root + "/proc"
  std::string path_;
  FileBuffer buf_{4096};
  std::vector<char> dents_;
};

}  // namespace omra::hoststat
