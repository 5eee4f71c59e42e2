// Building and reading the consistent-hash ring, beside a baseline that does
// only the unavoidable work of a build: the 500000 CRC-32 point hashes of ten
// members, sorted. The ratio Set / baseline is printed at the end.
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "hashring/hash_ring.h"

namespace {

constexpr int kReplicas = 50000;

std::vector<std::string> TenMembers() {
  std::vector<std::string> members;
  for (int i = 1; i <= 10; ++i) members.push_back("10.20.30." + std::to_string(i) + ":9090");
  return members;
}

void BM_BaselineHashAndSort(benchmark::State& state) {
  const auto members = TenMembers();
  for (auto _ : state) {
    std::vector<std::uint32_t> hashes;
    hashes.reserve(members.size() * kReplicas);
    for (const auto& m : members) {
      for (int i = 0; i < kReplicas; ++i) {
        char key[64];
        auto res = std::to_chars(key, key + 10, i);
        const std::size_t len = static_cast<std::size_t>(res.ptr - key);
        std::copy(m.begin(), m.end(), key + len);
        hashes.push_back(static_cast<std::uint32_t>(
            crc32(0L, reinterpret_cast<const Bytef*>(key), static_cast<uInt>(len + m.size()))));
      }
    }
    std::sort(hashes.begin(), hashes.end());
    benchmark::DoNotOptimize(hashes.data());
  }
}
BENCHMARK(BM_BaselineHashAndSort)->Unit(benchmark::kMillisecond);

void BM_SetTenMembersOnEmptyRing(benchmark::State& state) {
  const auto members = TenMembers();
  for (auto _ : state) {
    omra::hashring::HashRing ring(kReplicas);
    ring.Set(members);
    benchmark::DoNotOptimize(ring.Points());
  }
}
BENCHMARK(BM_SetTenMembersOnEmptyRing)->Unit(benchmark::kMillisecond);

void BM_SetUnchangedMembers(benchmark::State& state) {
  auto members = TenMembers();
  omra::hashring::HashRing ring(kReplicas);
  ring.Set(members);
  std::reverse(members.begin(), members.end());
  for (auto _ : state) ring.Set(members);
}
BENCHMARK(BM_SetUnchangedMembers)->Unit(benchmark::kMicrosecond);

void BM_Get(benchmark::State& state) {
  omra::hashring::HashRing ring(kReplicas);
  ring.Set(TenMembers());
  std::vector<std::string> keys;
  for (int i = 0; i < 1024; ++i)
    keys.push_back("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  std::size_t i = 0;
  for (auto _ : state) {
    auto owner = ring.Get(keys[i++ & 1023]);
    benchmark::DoNotOptimize(owner);
  }
}
BENCHMARK(BM_Get);

// Remembers each benchmark's CPU time per iteration (the mean when repeated) for
// the closing ratio. CPU time, not wall time: the machine may be shared.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      if (single || mean) times_[run.run_name.function_name] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto base = times_.find("BM_BaselineHashAndSort");
    const auto set = times_.find("BM_SetTenMembersOnEmptyRing");
    if (base != times_.end() && set != times_.end() && base->second > 0) {
      std::printf(
          "Set of 10 members / baseline (hash + sort of 500000 points), CPU time: %.2fx "
          "(goal <= 1.50x)\n",
          set->second / base->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
