// The reporter's pipeline, from the sample queue to a receiver on a loopback
// port, beside the cost of only encoding the same batches.
//
//   BM_EncodeOnly      encodes 1000-sample report requests: the floor a post costs
//   BM_QueueToReceiver samples through SampleQueue -> Consume -> HTTP POST
//                      -> a minimal loopback receiver that answers {} unread
//   BM_ReplayToReceiver stored entries through the file queue's reader -> onQueue
//                      -> one post per replay batch
//
// items_per_second is samples per second; cpu_ns_per_sample is the process CPU
// time (every thread, the receiver's included) per sample. Compare the
// pipeline's figures with BM_EncodeOnly's from the same run.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "reporter/reporter.h"
#include "selfmetrics/registry.h"

namespace {

using namespace std::chrono_literals;
using namespace omra;

constexpr int kBatch = 1000;

metric::MetricSample MakeSample(int i) {
  return metric::MetricSample{"sys_host_cpu_usage",
                              "10.20.30.40",
                              {{"cpu", "cpu" + std::to_string(i % 64)}, {"type", "user"}},
                              {{1700000000 + i / 1000, 12.5 + (i % 977) * 0.01}}};
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Answers every post with {} and counts posts; reads nothing of the body.
class MinimalReceiver {
 public:
  MinimalReceiver() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(8); };
    server_.set_tcp_nodelay(true);  // else Nagle holds back the answer body
    server_.Post("/kivoreceiver/thirdpart", [this](const httplib::Request&, httplib::Response& res) {
      posts_.fetch_add(1);
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~MinimalReceiver() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  long posts() const { return posts_.load(); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<long> posts_{0};
};

class OneReceiverRegistry : public naming::Registry {
 public:
  explicit OneReceiverRegistry(int port) : app_(naming::NewApp("recv", "127.0.0.1", port)) {}
  absl::Status Deregister(const naming::App&) override { return absl::OkStatus(); }
  absl::StatusOr<std::vector<naming::App>> Discover(const std::string&) override {
    return std::vector<naming::App>{app_};
  }
  absl::StatusOr<naming::NotifyStream> Register(const naming::App&) override {
    return absl::UnimplementedError("not used");
  }
  absl::StatusOr<naming::WatchStream> Watch(const std::string&) override { return stream_; }

 private:
  naming::App app_;
  naming::WatchStream stream_ = std::make_shared<Channel<naming::WatchResponse>>(0);
};

struct Rig {
  explicit Rig(const std::string& key) {
    dir = std::filesystem::temp_directory_path() / ("omra-reporter-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir / key);
    naming_facade = std::make_shared<naming::Naming>(
        std::make_shared<OneReceiverRegistry>(receiver.port()), naming::Random::Shared());
    options.flush_period = 3600s;  // only full batches are posted
    options.queue_reader_period = 10ms;
    options.queue_options.min_read_timer_duration = 1ms;
    options.queue_options.registry = &metrics;
    options.ring_key = "10.20.30.40";
    options.logger = log::Log();  // writes nothing
  }
  ~Rig() { std::filesystem::remove_all(dir); }

  MinimalReceiver receiver;
  selfmetrics::Registry metrics;
  std::filesystem::path dir;
  std::shared_ptr<naming::Naming> naming_facade;
  reporter::Options options;
};

void BM_EncodeOnly(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::vector<metric::MetricSample>> batches(n / kBatch);
  for (int i = 0; i < n; ++i) batches[i / kBatch].push_back(MakeSample(i));
  const double cpu0 = ProcessCpuSeconds();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& b : batches) {
      std::string body = metric::EncodeReportRequest(b);
      bytes += body.size();
      benchmark::DoNotOptimize(body);
    }
  }
  const double samples = double(n) * state.iterations();
  state.SetItemsProcessed(static_cast<int64_t>(samples));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["cpu_ns_per_sample"] = (ProcessCpuSeconds() - cpu0) * 1e9 / samples;
}
BENCHMARK(BM_EncodeOnly)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QueueToReceiver(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Rig rig("q");
  auto reporter = reporter::TryNewMetricReporter(rig.naming_facade, rig.dir.string(), "q", "tok",
                                                 "ns", "recv", rig.options);
  if (!reporter.ok()) {
    state.SkipWithError(std::string(reporter.status().message()).c_str());
    return;
  }
  metric::SampleQueue queue(1000);
  std::thread consumer([&] { (*reporter)->Consume(queue); });
  std::vector<metric::MetricSample> samples;
  for (int i = 0; i < n; ++i) samples.push_back(MakeSample(i));
  const double cpu0 = ProcessCpuSeconds();
  long expected_posts = 0;
  for (auto _ : state) {
    for (const auto& s : samples) queue.Send(s);
    expected_posts += n / kBatch;
    while (rig.receiver.posts() < expected_posts) std::this_thread::sleep_for(100us);
  }
  const double total = double(n) * state.iterations();
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["cpu_ns_per_sample"] = (ProcessCpuSeconds() - cpu0) * 1e9 / total;
  queue.Close();
  consumer.join();
}
BENCHMARK(BM_QueueToReceiver)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReplayToReceiver(benchmark::State& state) {
  // Entries of 1000 samples each; the reader replays up to 1000 entries per post.
  const int entries = static_cast<int>(state.range(0));
  Rig rig("r");
  rig.options.entries_per_replay = 10;  // 10 entries (10000 samples) per post
  auto reporter = reporter::TryNewMetricReporter(rig.naming_facade, rig.dir.string(), "r", "tok",
                                                 "ns", "recv", rig.options);
  if (!reporter.ok()) {
    state.SkipWithError(std::string(reporter.status().message()).c_str());
    return;
  }
  std::vector<metric::MetricSample> batch;
  for (int i = 0; i < kBatch; ++i) batch.push_back(MakeSample(i));
  const std::string entry = metric::EncodeSamples(batch);
  filequeue::Queue& q = (*reporter)->Queue();
  const double cpu0 = ProcessCpuSeconds();
  long expected_posts = rig.receiver.posts();
  for (auto _ : state) {
    for (int i = 0; i < entries; ++i) {
      if (!q.Write(entry).ok()) state.SkipWithError("queue write failed");
    }
    expected_posts += entries / 10;
    while (rig.receiver.posts() < expected_posts) std::this_thread::sleep_for(100us);
  }
  const double total = double(entries) * kBatch * state.iterations();
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["cpu_ns_per_sample"] = (ProcessCpuSeconds() - cpu0) * 1e9 / total;
}
BENCHMARK(BM_ReplayToReceiver)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
