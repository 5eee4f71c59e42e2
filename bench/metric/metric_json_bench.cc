// Encodes 1,000,000 metric samples to JSON in batches of 1000 (as reporters
// do) and compares the rate with a baseline that only formats the same
// numbers with std::to_chars, measured in the same run.
#include <time.h>

#include <charconv>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/common/cpu_time_reporter.h"
#include "benchmark/benchmark.h"
#include "metric/metric.h"

namespace {

constexpr std::size_t kSamplesPerRun = 1'000'000;
constexpr std::size_t kBatch = 1000;

// 10 batches of realistic samples, reused until a million are written.
const std::vector<std::vector<omra::metric::MetricSample>>& Batches() {
  static const auto batches = [] {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> value(0, 1e6);
    std::vector<std::vector<omra::metric::MetricSample>> out(10);
    for (auto& batch : out) {
      for (std::size_t i = 0; i < kBatch; ++i) {
        omra::metric::MetricSample m;
        m.Metric = "sys_host_cpu_usage_percent";
        m.UUID = "10.12.34.56";
        m.Tags = {{"cpu", "cpu" + std::to_string(i % 64)}, {"type", "user"}};
        // Mix integral counters with fractional shares.
        const double v = i % 3 == 0 ? static_cast<double>(rng() % 100000000) : value(rng);
        m.Samples.push_back({1765900000 + static_cast<std::int64_t>(i), v});
        batch.push_back(std::move(m));
      }
    }
    return out;
  }();
  return batches;
}

void BM_EncodeSamples(benchmark::State& state) {
  const auto& batches = Batches();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (std::size_t done = 0, b = 0; done < kSamplesPerRun; done += kBatch, ++b) {
      std::string json = omra::metric::EncodeReportRequest(batches[b % batches.size()]);
      bytes += json.size();
      benchmark::DoNotOptimize(json.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSamplesPerRun));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_ToCharsBaseline(benchmark::State& state) {
  const auto& batches = Batches();
  char buf[64];
  for (auto _ : state) {
    for (std::size_t done = 0, b = 0; done < kSamplesPerRun; done += kBatch, ++b) {
      for (const auto& m : batches[b % batches.size()]) {
        const auto& s = m.Samples[0];
        auto r1 = std::to_chars(buf, buf + sizeof(buf), s.Timestamp);
        auto r2 = std::to_chars(r1.ptr, buf + sizeof(buf), s.Value);
        benchmark::DoNotOptimize(r2.ptr);
        benchmark::ClobberMemory();
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSamplesPerRun));
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void FormatNumbers(const std::vector<omra::metric::MetricSample>& batch) {
  char buf[64];
  for (const auto& m : batch) {
    const auto& s = m.Samples[0];
    auto r1 = std::to_chars(buf, buf + sizeof(buf), s.Timestamp);
    auto r2 = std::to_chars(r1.ptr, buf + sizeof(buf), s.Value);
    benchmark::DoNotOptimize(r2.ptr);
    benchmark::ClobberMemory();
  }
}

// The two workloads alternate batch by batch, each timed on this thread's
// CPU clock, so that both see the same machine conditions: on a busy machine
// this ratio is far steadier than one taken from two separate benchmarks.
void BM_InterleavedRatio(benchmark::State& state) {
  const auto& batches = Batches();
  double encoder_s = 0;
  double baseline_s = 0;
  for (auto _ : state) {
    for (std::size_t done = 0, b = 0; done < kSamplesPerRun; done += kBatch, ++b) {
      const auto& batch = batches[b % batches.size()];
      const double t0 = ThreadCpuSeconds();
      std::string json = omra::metric::EncodeReportRequest(batch);
      benchmark::DoNotOptimize(json.data());
      const double t1 = ThreadCpuSeconds();
      FormatNumbers(batch);
      const double t2 = ThreadCpuSeconds();
      encoder_s += t1 - t0;
      baseline_s += t2 - t1;
    }
  }
  const double samples = static_cast<double>(state.iterations() * kSamplesPerRun);
  state.counters["encoder_per_s"] = samples / encoder_s;
  state.counters["baseline_per_s"] = samples / baseline_s;
  state.counters["ratio"] = baseline_s / encoder_s;
}

BENCHMARK(BM_ToCharsBaseline)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_EncodeSamples)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_InterleavedRatio)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// After the usual table: the encoder's rate as a share of the baseline (the
// means when repeated).
void PrintRatios(const omra::bench::CpuTimeReporter& reporter) {
  const double baseline = reporter.Counter("BM_ToCharsBaseline", "items_per_second");
  const double encoder = reporter.Counter("BM_EncodeSamples", "items_per_second");
  const double interleaved = reporter.Counter("BM_InterleavedRatio", "ratio");
  if (baseline > 0 && encoder > 0) {
    std::printf("\nsamples/s  encoder %.0f  to_chars baseline %.0f  ratio %.2f\n", encoder,
                baseline, encoder / baseline);
  }
  if (interleaved > 0) {
    std::printf("interleaved (same conditions) encoder/baseline ratio %.2f\n", interleaved);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return omra::bench::RunAndSummarize(argc, argv, [](const omra::bench::CpuTimeReporter& reporter) {
    PrintRatios(reporter);
    return 0;
  });
}
