// Building and reading the consistent-hash ring, beside a baseline that does
// only the unavoidable work of a build: the 500000 CRC-32 point hashes of ten
// members, sorted. The ratio Set / baseline is printed at the end.
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/common/cpu_time_reporter.h"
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

// The closing ratio, from CPU time (the mean when repeated), not wall time:
// the machine may be shared.
void PrintRatio(const omra::bench::CpuTimeReporter& reporter) {
  const double base = reporter.Cpu("BM_BaselineHashAndSort");
  const double set = reporter.Cpu("BM_SetTenMembersOnEmptyRing");
  if (base > 0 && set > 0) {
    std::printf(
        "Set of 10 members / baseline (hash + sort of 500000 points), CPU time: %.2fx "
        "(goal <= 1.50x)\n",
        set / base);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return omra::bench::RunAndSummarize(argc, argv, [](const omra::bench::CpuTimeReporter& reporter) {
    PrintRatio(reporter);
    return 0;
  });
}
