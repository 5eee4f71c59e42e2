// CPU time counters from <root>/proc/stat and the busy percentage between two
// readings.
//
// Times stay in clock ticks, the kernel's own unit: every figure derived from
// them is a ratio of two tick differences, so the tick rate cancels out, and
// integral ticks keep shares such as exactly 70 percent exact.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "hoststat/proc_file.h"

namespace omra::hoststat {

struct CpuTimes {
  std::string name;  // "cpu" for the all-CPU line, else "cpu0", "cpu1", ...
  std::uint64_t user = 0;
  std::uint64_t nice = 0;
  std::uint64_t system = 0;
  std::uint64_t idle = 0;
  std::uint64_t iowait = 0;
  std::uint64_t irq = 0;
  std::uint64_t softirq = 0;
  std::uint64_t steal = 0;
  std::uint64_t guest = 0;
  std::uint64_t guest_nice = 0;

  bool operator==(const CpuTimes&) const = default;
};

// Parses /proc/stat. *total receives the first line (the all-CPU "cpu" line);
// per_cpu is cleared and receives the lines after it, read while they begin
// with "cpu". Lines with fewer than 8 fields are skipped; absent steal, guest
// and guest_nice are 0. A field that is not a number skips its line and is
// reported in the returned error, the other lines are still delivered.
absl::Status ParseProcStat(std::string_view content, CpuTimes* total,
                           std::vector<CpuTimes>* per_cpu);

// Busy percentage between two readings of one CPU (0 to 100). Guest time is not
// added: the kernel already counts it inside user and nice.
double BusyPercent(const CpuTimes& previous, const CpuTimes& current);

// Per-CPU busy percentages by position; fails with "received two CPU counts:
// %d != %d" when the readings differ in length.
absl::StatusOr<std::vector<double>> PerCpuBusyPercent(const std::vector<CpuTimes>& previous,
                                                      const std::vector<CpuTimes>& current);

// The three CPU figures of one cycle, each with its own outcome.
struct CpuReading {
  absl::Status times_error;
  std::vector<CpuTimes> times;  // per CPU, in /proc/stat order
  absl::Status percents_error;
  std::vector<double> percents;  // per CPU busy percent since the previous Read
  absl::Status total_error;
  std::optional<double> total_percent;  // all CPUs busy percent since the previous Read
};

// Reads /proc/stat once per Read and derives all three figures from it. The
// busy percentages refer to the previous Read; the first reference reading is
// taken by the constructor. Thread-compatible.
class CpuReader {
 public:
  explicit CpuReader(std::string root = "/");

  void Read(CpuReading* out);

 private:
  const std::string path_;
  FileBuffer buf_;
  CpuTimes total_;                      // scratch for the current reading
  std::vector<CpuTimes> prev_per_cpu_;  // the previous successful reading
  std::optional<CpuTimes> prev_total_;
};

}  // namespace omra::hoststat
