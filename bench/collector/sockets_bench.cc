// CPU cost of counting the sockets of a /proc/net/tcp text by state (the
// connection-state collector's parse, de-duplication included), beside a
// baseline that only finds the line ends of the same text, measured in the
// same run. Busy hosts list thousands of sockets (TIME_WAIT above all), read
// every cycle, so the parse must stay within a small multiple of a plain scan.
#include <cstdio>
#include <string>
#include <vector>

#include "bench/common/cpu_time_reporter.h"
#include "benchmark/benchmark.h"
#include "hoststat/netconn.h"

namespace omra::hoststat {
namespace {

// A table of n sockets in the kernel's layout: listeners, established
// connections and mostly TIME_WAIT, as on a busy server.
std::string SocketTable(int n) {
  std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  char line[256];
  for (int i = 0; i < n; ++i) {
    const int state = i % 50 == 0 ? 0x0A : (i % 4 == 0 ? 0x01 : 0x06);
    std::snprintf(line, sizeof line,
                  "%4d: 0100007F:%04X 0A00020F:%04X %02X 00000000:00000000 03:00000E1B 00000000"
                  "     0        0 %d 3 0000000000000000 20 4 30 10 -1\n",
                  i, 30000 + i, 2379 + i % 7, state, 100000 + i);
    text += line;
  }
  return text;
}

// The agent reads the table once a second, after the other collectors and
// every other task of the host have had the caches: with a second argument
// of 1 the caches are flushed (16 MiB written, off the clock) before each
// iteration.
void FlushCaches(benchmark::State& state) {
  if (state.range(1) == 0) return;
  static std::vector<char> junk(16 << 20);
  state.PauseTiming();
  for (std::size_t i = 0; i < junk.size(); i += 64) junk[i] = static_cast<char>(junk[i] + 1);
  benchmark::ClobberMemory();
  state.ResumeTiming();
}

void LineScan(benchmark::State& state) {
  const std::string text = SocketTable(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    FlushCaches(state);
    std::size_t lines = 0;
    for (std::string_view rest = text; !rest.empty(); ++lines) NextLine(&rest);
    benchmark::DoNotOptimize(lines);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void CountSockets(benchmark::State& state) {
  const std::string text = SocketTable(static_cast<int>(state.range(0)));
  SocketKeys seen;
  ConnectionCounts counts;
  for (auto _ : state) {
    FlushCaches(state);
    counts.Clear();
    benchmark::DoNotOptimize(CountInetSockets(text, true, &seen, &counts));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Arguments: sockets, caches flushed before each iteration.
void BM_Baseline_LineScan(benchmark::State& state) { LineScan(state); }
void BM_CountInetSockets(benchmark::State& state) { CountSockets(state); }
void BM_Baseline_LineScanCold(benchmark::State& state) { LineScan(state); }
void BM_CountInetSocketsCold(benchmark::State& state) { CountSockets(state); }
BENCHMARK(BM_Baseline_LineScan)->Args({2000, 0});
BENCHMARK(BM_CountInetSockets)->Args({2000, 0});
BENCHMARK(BM_Baseline_LineScanCold)->Args({8000, 1});
BENCHMARK(BM_CountInetSocketsCold)->Args({8000, 1});

}  // namespace
}  // namespace omra::hoststat

int main(int argc, char** argv) {
  return omra::bench::RunAndSummarize(argc, argv, [](const omra::bench::CpuTimeReporter& reporter) {
    for (const char* kind : {"", "Cold"}) {
      const double base = reporter.Cpu(std::string("BM_Baseline_LineScan") + kind);
      const double parse = reporter.Cpu(std::string("BM_CountInetSockets") + kind);
      if (base > 0 && parse > 0) {
        std::printf("socket count%s%s: %.2f x the line scan of the same text\n", *kind ? " " : "",
                    kind, parse / base);
      }
    }
    return 0;
  });
}
