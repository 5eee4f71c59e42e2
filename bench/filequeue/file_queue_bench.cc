// Append and replay throughput of the file queue for 1 KiB and 64 KiB
// entries, beside a baseline of plain write()/read() of the same bytes to a
// file in the same run. The ratios queue / baseline are printed at the end
// (1.0 = as fast as the plain system calls).
//
// Each iteration moves 64 MiB of framed entries:
//   BM_BaselineWrite  one write() per framed entry (4-byte length + payload)
//   BM_QueueWrite     Queue::Write per entry (one writev per entry)
//   BM_BaselineRead   read() of the data file in 256 KiB pieces, walking the
//                     frames
//   BM_BaselineReadCopy  the same, copying every payload out in lists of 1000
//                     as the queue does
//   BM_QueueReplay    the reader task of a queue over that data file handing
//                     every entry to a consumer, 1000 per batch (Init, which
//                     walks the frames of the write file once, is timed apart)
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "filequeue/file_queue.h"

namespace {

namespace fs = std::filesystem;
namespace filequeue = omra::filequeue;
namespace selfmetrics = omra::selfmetrics;
namespace log = omra::log;
using namespace std::chrono_literals;

constexpr std::int64_t kBytesPerIteration = 64 << 20;

fs::path Root() {
  static const fs::path root = [] {
    fs::path p = fs::temp_directory_path() / ("filequeue_bench_" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
  }();
  return root;
}

std::string Framed(std::size_t n) {
  std::string frame(4 + n, 'p');
  frame[0] = static_cast<char>(n);
  frame[1] = static_cast<char>(n >> 8);
  frame[2] = static_cast<char>(n >> 16);
  frame[3] = static_cast<char>(n >> 24);
  return frame;
}

std::int64_t EntriesPerIteration(std::size_t n) {
  return kBytesPerIteration / static_cast<std::int64_t>(n + 4);
}

filequeue::Options BenchOptions(selfmetrics::Registry* registry) {
  filequeue::Options options;
  options.min_read_timer_duration = 1ms;
  options.registry = registry;
  return options;
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// CPU time of the whole process (all threads), for the summary: on a shared
// machine it varies far less than wall time.
double ProcessCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds of the last operation's timed part.
double g_last_cpu = 0;

// One pass of each operation over 64 MiB; setup and teardown are not timed.
// Each returns the timed seconds, or a negative value on failure.

double BaselineWrite(std::size_t n) {
  const std::string frame = Framed(n);
  const fs::path path = Root() / "baseline_write";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  const double cpu = ProcessCpuSeconds();
  const auto start = Clock::now();
  for (std::int64_t i = EntriesPerIteration(n); i > 0; --i) {
    if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return -1;
  }
  const double t = Seconds(start);
  g_last_cpu = ProcessCpuSeconds() - cpu;
  ::close(fd);
  fs::remove(path);
  return t;
}

double QueueWrite(std::size_t n) {
  const std::string payload(n, 'p');
  selfmetrics::Registry registry;
  fs::remove_all(Root() / "write");
  // The reader waits an hour: only appends are measured.
  auto queue = filequeue::New(Root().string(), "write", 1073741824, std::chrono::hours(1), 1000,
                              [](const std::vector<std::string>&) { return absl::OkStatus(); },
                              log::Log(), BenchOptions(&registry));
  if (!queue->Init().ok()) return -1;
  const double cpu = ProcessCpuSeconds();
  const auto start = Clock::now();
  for (std::int64_t i = EntriesPerIteration(n); i > 0; --i) {
    if (!queue->Write(payload).ok()) return -1;
  }
  const double t = Seconds(start);
  g_last_cpu = ProcessCpuSeconds() - cpu;
  queue.reset();
  fs::remove_all(Root() / "write");
  return t;
}

// A queue directory holding one data file of 64 MiB of n-byte entries.
fs::path PrepareReplayData(std::size_t n) {
  const fs::path dir = Root() / ("replay_" + std::to_string(n));
  if (fs::exists(dir / "0")) return dir;
  fs::create_directories(dir);
  const std::string frame = Framed(n);
  const int fd = ::open((dir / "0").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (std::int64_t i = EntriesPerIteration(n); i > 0; --i) {
    if (::write(fd, frame.data(), frame.size()) < 0) break;
  }
  ::close(fd);
  return dir;
}

// Plain sequential read() of the data file in 256 KiB pieces, walking the
// frames. With copy_out every payload is also copied into its own string and
// handed on in lists of 1000, as the queue hands entries to its consumer;
// that variant runs on a thread of its own like the queue's reader, so both
// allocate under the same conditions.
double BaselineReadImpl(std::size_t n, bool copy_out) {
  const fs::path path = PrepareReplayData(n) / "0";
  double t = -1;
  std::thread worker([&] {
    std::vector<char> buf(256 * 1024);
    std::vector<std::string> batch;
    std::int64_t entries = 0;
    std::uint64_t sum = 0;
    const double cpu = ProcessCpuSeconds();
    const auto start = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::size_t have = 0;
    for (;;) {
      const ssize_t r = ::read(fd, buf.data() + have, buf.size() - have);
      if (r <= 0) break;
      have += static_cast<std::size_t>(r);
      std::size_t pos = 0;
      while (have - pos >= 4 + n) {
        if (copy_out) {
          batch.emplace_back(buf.data() + pos + 4, n);
          if (batch.size() == 1000) batch.clear();
        } else {
          sum += static_cast<unsigned char>(buf[pos + 4]);
        }
        ++entries;
        pos += 4 + n;
      }
      std::memmove(buf.data(), buf.data() + pos, have - pos);
      have -= pos;
    }
    batch.clear();
    ::close(fd);
    benchmark::DoNotOptimize(sum);
    const double elapsed = Seconds(start);
    g_last_cpu = ProcessCpuSeconds() - cpu;
    if (entries == EntriesPerIteration(n)) t = elapsed;
  });
  worker.join();
  return t;
}

double BaselineRead(std::size_t n) { return BaselineReadImpl(n, false); }
double BaselineReadCopy(std::size_t n) { return BaselineReadImpl(n, true); }

// Timed from the reader's first pass (Init and the reader period excluded;
// Init's cost is reported separately) until the consumer has every entry.
double QueueReplay(std::size_t n, double* init_seconds = nullptr) {
  const fs::path dir = PrepareReplayData(n);
  const std::int64_t total = EntriesPerIteration(n);
  selfmetrics::Registry registry;
  fs::remove(dir / "record");  // replay from the start
  std::mutex mu;
  std::condition_variable cv;
  std::int64_t consumed = 0;
  Clock::time_point last_batch{};
  double last_cpu = 0;
  auto queue = filequeue::New(
      Root().string(), dir.filename().string(), 1073741824, 1ms, 1000,
      [&](const std::vector<std::string>& entries) {
        std::lock_guard lock(mu);
        consumed += static_cast<std::int64_t>(entries.size());
        last_batch = Clock::now();
        last_cpu = ProcessCpuSeconds();
        cv.notify_all();
        return absl::OkStatus();
      },
      log::Log(), BenchOptions(&registry));
  const auto init_start = Clock::now();
  if (!queue->Init().ok()) return -1;
  if (init_seconds != nullptr) *init_seconds = Seconds(init_start);
  const double cpu = ProcessCpuSeconds();
  // The reader's first pass starts one period after Init.
  const auto start = Clock::now() + 1ms;
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return consumed >= total; });
  const double t = std::chrono::duration<double>(last_batch - start).count();
  g_last_cpu = last_cpu - cpu;
  lock.unlock();
  queue.reset();
  return t;
}

template <double (*Op)(std::size_t)>
void Run(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    const double t = Op(n);
    if (t < 0) {
      state.SkipWithError("operation failed");
      break;
    }
    state.SetIterationTime(t);
  }
  state.SetBytesProcessed(state.iterations() * EntriesPerIteration(n) *
                          static_cast<std::int64_t>(n + 4));
}

double QueueReplayOnly(std::size_t n) { return QueueReplay(n); }

BENCHMARK(Run<BaselineWrite>)->Name("BM_BaselineWrite")->Arg(1024)->Arg(65536)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Run<QueueWrite>)->Name("BM_QueueWrite")->Arg(1024)->Arg(65536)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Run<BaselineRead>)->Name("BM_BaselineRead")->Arg(1024)->Arg(65536)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Run<BaselineReadCopy>)->Name("BM_BaselineReadCopy")->Arg(1024)->Arg(65536)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Run<QueueReplayOnly>)->Name("BM_QueueReplay")->Arg(1024)->Arg(65536)->UseManualTime()->Unit(benchmark::kMillisecond);

// Other processes share the machine, so the summary compares baseline and
// queue in alternating pairs and reports the median ratio of the pairs.
struct Ratios {
  double wall;
  double cpu;
};

Ratios MedianRatios(double (*base)(std::size_t), double (*queue)(std::size_t), std::size_t n) {
  std::vector<double> wall;
  std::vector<double> cpu;
  for (int i = 0; i < 7; ++i) {
    const double b = base(n);
    const double b_cpu = g_last_cpu;
    const double q = queue(n);
    const double q_cpu = g_last_cpu;
    if (b > 0 && q > 0) wall.push_back(b / q);
    if (b_cpu > 0 && q_cpu > 0) cpu.push_back(b_cpu / q_cpu);
  }
  const auto median = [](std::vector<double>& v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {median(wall), median(cpu)};
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nqueue throughput / plain system-call baseline, median of 7 alternating pairs "
              "(goal >= 0.8):\n");
  for (std::size_t n : {std::size_t{1024}, std::size_t{65536}}) {
    const Ratios append = MedianRatios(BaselineWrite, QueueWrite, n);
    const Ratios replay = MedianRatios(BaselineRead, QueueReplayOnly, n);
    const Ratios replay_copy = MedianRatios(BaselineReadCopy, QueueReplayOnly, n);
    std::printf("  append %5zu-byte entries: wall %.2f  cpu %.2f   (vs write())\n", n, append.wall,
                append.cpu);
    std::printf("  replay %5zu-byte entries: wall %.2f  cpu %.2f   (vs read() only)\n", n,
                replay.wall, replay.cpu);
    std::printf("  replay %5zu-byte entries: wall %.2f  cpu %.2f   (vs read() + copy out)\n", n,
                replay_copy.wall, replay_copy.cpu);
    double init = 0;
    QueueReplay(n, &init);
    std::printf("  (Init before that replay, walking the 64 MiB write file: %.1f ms)\n", init * 1e3);
  }
  fs::remove_all(Root());
  benchmark::Shutdown();
  return 0;
}
