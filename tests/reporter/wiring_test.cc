// The collector wiring: one queue and one reporter per collector, keyed by
// position, against the fake receiver.
#include "reporter/wiring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "fake_receiver.h"
#include "selfmetrics/registry.h"

namespace omra::reporter {
namespace {

using namespace std::chrono_literals;

class StaticRegistry : public naming::Registry {
 public:
  explicit StaticRegistry(std::vector<naming::App> apps) : apps_(std::move(apps)) {}
  absl::Status Deregister(const naming::App&) override { return absl::OkStatus(); }
  absl::StatusOr<std::vector<naming::App>> Discover(const std::string&) override { return apps_; }
  absl::StatusOr<naming::NotifyStream> Register(const naming::App&) override {
    return absl::UnimplementedError("not used");
  }
  absl::StatusOr<naming::WatchStream> Watch(const std::string&) override { return stream_; }

 private:
  const std::vector<naming::App> apps_;
  naming::WatchStream stream_ = std::make_shared<Channel<naming::WatchResponse>>(0);
};

// Emits `count` samples of its own metric name, then idles like a collector
// whose next cycle never comes.
class CountingCollector : public metric::Collector {
 public:
  CountingCollector(std::string metric, int count) : metric_(std::move(metric)), count_(count) {}
  void Collect(metric::SampleQueue& queue) override {
    for (int i = 0; i < count_; ++i) {
      queue.Send(metric::NewMetric(metric_, "10.1.1.1", i, {{"i", std::to_string(i)}}));
    }
  }

 private:
  const std::string metric_;
  const int count_;
};

TEST(WiringTest, EachCollectorGetsItsOwnQueueAndReporterKeyedByPosition) {
  tools::FakeReceiver receiver(tools::FakeReceiverOptions{});
  ASSERT_TRUE(receiver.Start().ok());
  auto registry = std::make_shared<StaticRegistry>(
      std::vector<naming::App>{naming::NewApp("recv", "127.0.0.1", receiver.port())});
  auto naming_facade = std::make_shared<naming::Naming>(registry, naming::Random::Shared());
  const auto dir = std::filesystem::temp_directory_path() /
                   ("omra-wiring-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);

  // Reporters outlive the test body in their detached tasks, so their metrics
  // registry must too.
  static selfmetrics::Registry metrics;
  Options options;
  options.flush_period = 200ms;
  options.queue_reader_period = 100ms;
  options.queue_options.min_read_timer_duration = 1ms;
  options.queue_options.registry = &metrics;
  options.ring_key = "10.1.1.1";
  std::vector<std::shared_ptr<metric::Collector>> collectors = {
      std::make_shared<CountingCollector>("first", 1500), nullptr,
      std::make_shared<CountingCollector>("third", 7)};
  log::Log logger(std::make_shared<log::MemorySink>(), log::Level::kInfo);
  auto pipelines = Consume(collectors, naming_facade, dir.string(), "ns", "recv", "tok", logger,
                           options);

  ASSERT_EQ(pipelines.size(), 2u);
  EXPECT_EQ(pipelines[0].key, "0");
  EXPECT_EQ(pipelines[1].key, "2");
  EXPECT_EQ(pipelines[0].queue->Capacity(), kSampleQueueCapacity);
  EXPECT_EQ(pipelines[0].reporter->QueueDir(), (dir / "0").string());
  EXPECT_EQ(pipelines[1].reporter->QueueDir(), (dir / "2").string());
  EXPECT_FALSE(std::filesystem::exists(dir / "1"));

  ASSERT_TRUE(receiver.WaitForAcceptedSamples(1507, 5s));
  std::map<std::string, std::vector<int>> by_metric;
  for (const auto& post : receiver.AcceptedPosts()) {
    std::set<std::string> metrics_in_post;
    for (const auto& s : post.samples) {
      by_metric[s.metric].push_back(std::stoi(s.tags.at("i")));
      metrics_in_post.insert(s.metric);
    }
    EXPECT_EQ(metrics_in_post.size(), 1u) << "a post mixed two collectors' samples";
  }
  ASSERT_EQ(by_metric["first"].size(), 1500u);
  ASSERT_EQ(by_metric["third"].size(), 7u);
  for (int i = 0; i < 1500; ++i) ASSERT_EQ(by_metric["first"][i], i);
  receiver.Stop();
  std::filesystem::remove_all(dir);
}

// Emits cycles of kPerCycle samples until asked to stop; a cycle in hand is
// always finished.
class CyclingCollector : public metric::Collector {
 public:
  static constexpr int kPerCycle = 7;
  void Collect(metric::SampleQueue& queue) override {
    for (int cycle = 0; !stop_; ++cycle) {
      for (int k = 0; k < kPerCycle; ++k) {
        if (queue.Send(metric::NewMetric("cycling", "10.1.1.1", cycle, {{"k", std::to_string(k)}}))) {
          ++emitted;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  bool StopEmitting() override {
    stop_ = true;
    return true;
  }
  std::atomic<int> emitted{0};

 private:
  std::atomic<bool> stop_{false};
};

// Samples stored in a queue directory's data files, in order.
std::vector<metric::MetricSample> StoredSamples(const std::filesystem::path& qdir) {
  std::vector<metric::MetricSample> out;
  for (int i = 0;; ++i) {
    std::ifstream file(qdir / std::to_string(i), std::ios::binary);
    if (!file) break;
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::size_t p = 0;
    while (p + 4 <= bytes.size()) {
      std::uint32_t n = 0;
      for (int b = 3; b >= 0; --b) n = (n << 8) | static_cast<unsigned char>(bytes[p + b]);
      auto samples = metric::DecodeSamples(std::string_view(bytes).substr(p + 4, n));
      EXPECT_TRUE(samples.ok()) << samples.status();
      if (samples.ok()) out.insert(out.end(), samples->begin(), samples->end());
      p += 4 + n;
    }
  }
  return out;
}

TEST(WiringTest, ShutdownEndsEachCycleInHandAndKeepsEverySampleOnDisk) {
  auto registry = std::make_shared<StaticRegistry>(std::vector<naming::App>{});  // no receiver
  auto naming_facade = std::make_shared<naming::Naming>(registry, naming::Random::Shared());
  const auto dir = std::filesystem::temp_directory_path() /
                   ("omra-wiring-stop-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  static selfmetrics::Registry metrics;
  Options options;
  options.flush_period = std::chrono::hours(1);  // everything is still in memory at the stop
  options.queue_options.min_read_timer_duration = 1ms;
  options.queue_options.registry = &metrics;
  options.ring_key = "10.1.1.1";
  auto a = std::make_shared<CyclingCollector>();
  auto b = std::make_shared<CyclingCollector>();
  log::Log logger(std::make_shared<log::MemorySink>(), log::Level::kInfo);
  auto pipelines =
      Consume({a, b}, naming_facade, dir.string(), "ns", "recv", "tok", logger, options);
  while (a->emitted < 200 || b->emitted < 200) std::this_thread::sleep_for(1ms);

  ASSERT_TRUE(ShutdownPipelines(std::chrono::steady_clock::now() + 2s));
  for (const auto& [collector, key] : {std::pair{a, "0"}, std::pair{b, "1"}}) {
    const auto stored = StoredSamples(dir / key);
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(collector->emitted.load())) << key;
    EXPECT_EQ(stored.size() % CyclingCollector::kPerCycle, 0u) << "a cycle was cut short";
    for (std::size_t i = 0; i < stored.size(); ++i) {
      ASSERT_EQ(stored[i].Samples[0].Value, double(i / CyclingCollector::kPerCycle)) << key;
      ASSERT_EQ(stored[i].Tags.at("k"), std::to_string(i % CyclingCollector::kPerCycle));
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace omra::reporter
