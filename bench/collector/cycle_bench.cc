// CPU cost of one cycle of the six OS collectors against this machine's /proc,
// beside a baseline that only makes the same reads: the files read into
// memory with plain read(2) and the same statfs(2) calls, nothing parsed.
// The ratios printed at the end are the figures to watch (goal: <= 1.3).
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/cpu_time_reporter.h"
#include "benchmark/benchmark.h"
#include "collector/cpu_collector.h"
#include "collector/disk_collector.h"
#include "collector/memory_collector.h"
#include "collector/net_collector.h"
#include "hoststat/mounts.h"
#include "log/log.h"
#include "measured_mountpoints.h"
#include "read_whole.h"

namespace omra::collector {
namespace {

std::vector<std::shared_ptr<PeriodicCollector>> NewManualCollectors() {
  Options o;
  o.start = false;
  const log::Log quiet;
  return {
      NewCpuCollector(quiet, 10, "10.0.0.1", o),    NewMemoryCollector(quiet, 10, "10.0.0.1", o),
      NewDiskIOCollector(quiet, 10, "10.0.0.1", o), NewDiskDfCollector(quiet, 10, "10.0.0.1", o),
      NewNetIOCollector(quiet, 10, "10.0.0.1", o),  NewNetStatCollector(quiet, 10, "10.0.0.1", o)};
}

// The reads of one cycle and nothing else.
void BM_Baseline_ReadsOnly(benchmark::State& state) {
  std::vector<char> buf(64 * 1024);
  const std::vector<std::string> mounts = MeasuredMountpoints();
  const bool tcp_empty = [] {
    hoststat::ConnectionCounts c;
    (void)hoststat::ConnectionReader().Read(hoststat::ConnectionReader::kTcp, &c);
    return c.Total() == 0;
  }();
  for (auto _ : state) {
    ReadWhole("/proc/stat", buf);
    ReadWhole("/proc/meminfo", buf);
    ReadWhole("/proc/diskstats", buf);
    ReadWhole("/proc/1/mountinfo", buf);
    for (const std::string& m : mounts) {
      struct statfs s {};
      benchmark::DoNotOptimize(::statfs(m.c_str(), &s));
    }
    ReadWhole("/proc/net/dev", buf);
    ReadWhole("/proc/net/tcp", buf);
    ReadWhole("/proc/net/tcp6", buf);
    if (tcp_empty) {
      ReadWhole("/proc/net/udp", buf);
      ReadWhole("/proc/net/udp6", buf);
      ReadWhole("/proc/net/unix", buf);
    }
  }
}

// Sampling only: read, parse and store the snapshot of all six collectors.
void BM_Collectors_Sample(benchmark::State& state) {
  auto collectors = NewManualCollectors();
  for (auto _ : state) {
    for (auto& c : collectors) c->SampleCycle();
  }
}

// A whole cycle: sampling plus building every sample of the emission.
void BM_Collectors_SampleAndEmit(benchmark::State& state) {
  auto collectors = NewManualCollectors();
  metric::SampleQueue queue(1 << 20);
  for (auto& c : collectors) c->SampleCycle();  // rate collectors need a previous reading
  std::size_t emitted = 0;
  for (auto _ : state) {
    for (auto& c : collectors) {
      c->SampleCycle();
      emitted += c->EmitCycle(queue);
    }
    while (queue.TryReceive()) {
    }
  }
  state.counters["samples_per_cycle"] =
      benchmark::Counter(static_cast<double>(emitted) / static_cast<double>(state.iterations()));
}

BENCHMARK(BM_Baseline_ReadsOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Collectors_Sample)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Collectors_SampleAndEmit)->Unit(benchmark::kMicrosecond);

// The closing ratios: CPU time per cycle of each benchmark over the reads-only
// baseline (the mean of each when repeated).
void PrintRatios(const bench::CpuTimeReporter& reporter) {
  const double base = reporter.Cpu("BM_Baseline_ReadsOnly");
  if (base <= 0) return;
  for (const std::string& name : reporter.Names()) {
    if (name == "BM_Baseline_ReadsOnly") continue;
    std::printf("%-32s %.2f x baseline CPU time (goal <= 1.30)\n", name.c_str(),
                reporter.Cpu(name) / base);
  }
}

}  // namespace
}  // namespace omra::collector

int main(int argc, char** argv) {
  return omra::bench::RunAndSummarize(argc, argv, [](const omra::bench::CpuTimeReporter& reporter) {
    omra::collector::PrintRatios(reporter);
    return 0;
  });
}
