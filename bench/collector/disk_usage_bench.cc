// CPU cost of one sampling cycle of the disk usage collector against this
// machine's mount table, beside a baseline that makes the reads a cycle needs
// and nothing else: the mount table read whole and the measured mount points
// passed to statfs(2). The ratio printed at the end is the figure to watch.
//
//   BM_Baseline_ReadsOnly    mount table read + statfs of each measured mount
//   BM_Baseline_StatfsOnly   the statfs calls alone (what a cycle costs when
//                            the mount table is known not to have changed)
//   BM_DiskDf_Sample         the collector's sampling cycle
#include <sys/statfs.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/cpu_time_reporter.h"
#include "benchmark/benchmark.h"
#include "collector/disk_collector.h"
#include "hoststat/mounts.h"
#include "log/log.h"
#include "measured_mountpoints.h"
#include "read_whole.h"

namespace omra::collector {
namespace {

void BM_Baseline_ReadsOnly(benchmark::State& state) {
  std::vector<char> buf(64 * 1024);
  const std::vector<std::string> mounts = MeasuredMountpoints();
  for (auto _ : state) {
    ReadWhole("/proc/1/mountinfo", buf);
    for (const std::string& m : mounts) {
      struct statfs s {};
      benchmark::DoNotOptimize(::statfs(m.c_str(), &s));
    }
  }
  state.counters["mounts_measured"] = static_cast<double>(mounts.size());
}

void BM_Baseline_StatfsOnly(benchmark::State& state) {
  const std::vector<std::string> mounts = MeasuredMountpoints();
  for (auto _ : state) {
    for (const std::string& m : mounts) {
      struct statfs s {};
      benchmark::DoNotOptimize(::statfs(m.c_str(), &s));
    }
  }
}

void BM_DiskDf_Sample(benchmark::State& state) {
  Options o;
  o.start = false;
  const log::Log quiet;
  auto collector = NewDiskDfCollector(quiet, 10, "10.0.0.1", o);
  for (auto _ : state) collector->SampleCycle();
}

BENCHMARK(BM_Baseline_ReadsOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Baseline_StatfsOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DiskDf_Sample)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace omra::collector

int main(int argc, char** argv) {
  return omra::bench::RunAndSummarize(argc, argv, [](const omra::bench::CpuTimeReporter& reporter) {
    const double base = reporter.Cpu("BM_Baseline_ReadsOnly");
    if (base > 0) {
      std::printf("BM_DiskDf_Sample                 %.2f x baseline CPU time\n",
                  reporter.Cpu("BM_DiskDf_Sample") / base);
    }
    return 0;
  });
}
