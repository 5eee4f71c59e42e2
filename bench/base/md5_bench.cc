// MD5 of a 4 MiB buffer (a large plugin script) with our own digest, beside
// OpenSSL's as the baseline, fed in 64 KiB pieces like a file read. The ratio
// own / OpenSSL is printed at the end.
#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "base/md5.h"
#include "bench/common/cpu_time_reporter.h"
#include "benchmark/benchmark.h"

namespace {

constexpr std::size_t kSize = 4 << 20;
constexpr std::size_t kPiece = 64 << 10;

const std::string& Data() {
  static const std::string data = [] {
    std::mt19937 random(7);
    std::string d(kSize, '\0');
    for (char& c : d) c = static_cast<char>(random());
    return d;
  }();
  return data;
}

void BM_BaselineOpenSslMd5(benchmark::State& state) {
  const std::string& data = Data();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
    for (std::size_t pos = 0; pos < data.size(); pos += kPiece) {
      EVP_DigestUpdate(ctx.get(), data.data() + pos, kPiece);
    }
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_BaselineOpenSslMd5);

void BM_OwnMd5(benchmark::State& state) {
  const std::string& data = Data();
  omra::Md5 md5;
  for (auto _ : state) {
    for (std::size_t pos = 0; pos < data.size(); pos += kPiece) {
      md5.Update(data.data() + pos, kPiece);
    }
    omra::Md5::Digest digest = md5.Finish();
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_OwnMd5);

}  // namespace

int main(int argc, char** argv) {
  return omra::bench::RunAndSummarize(argc, argv, [](const omra::bench::CpuTimeReporter& reporter) {
    const double base = reporter.Cpu("BM_BaselineOpenSslMd5");
    const double own = reporter.Cpu("BM_OwnMd5");
    if (base > 0 && own > 0) {
      std::printf("md5 own / OpenSSL cpu time: %.2f\n", own / base);
    }
    return 0;
  });
}
