// The sampling and emitting loops: initial wait, ticking, hand-off,
// back-pressure from a full queue, and the panic guard.
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "collector/collector_testing.h"
#include "collector/net_collector.h"
#include "collector/periodic_collector.h"
#include "hoststat/fixture_tree.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace omra::collector {
namespace {

using namespace std::chrono_literals;
using ::omra::testing::CapturedLog;
using ::testing::HasSubstr;
using ::testing::SizeIs;

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Counts its reads and stores; emits `per_cycle` samples carrying the cycle
// number; throws on its first read when told to.
class ProbeCollector final : public PeriodicCollector {
 public:
  ProbeCollector(const log::Log& logger, std::int64_t interval, const Options& options,
                 bool fail = false)
      : PeriodicCollector("probeCollector", logger, interval, "10.0.0.9", options), fail_(fail) {}
  ~ProbeCollector() override { Stop(); }

  std::atomic<int> reads{0};
  std::atomic<int> stores{0};
  static constexpr int kPerCycle = 3;
  // Called during each read, before the store (set before Start).
  std::function<void()> while_reading;

 private:
  void sample() override {
    ++reads;
    if (while_reading) while_reading();
    if (fail_) throw std::runtime_error("disk on fire");
    std::unique_lock write(lock);
    ++cycle_;
    ++stores;
  }
  bool prepared() const override { return cycle_ > 0; }
  void emit(Emitter& out) const override {
    for (int i = 0; i < kPerCycle; ++i) out("probe", cycle_);
  }

  const bool fail_;
  int cycle_ = 0;  // guarded by lock
};

Options Fast(std::chrono::milliseconds first_wait = 1ms, std::chrono::milliseconds period = 2ms) {
  Options o;
  o.first_wait = first_wait;
  o.period = period;
  return o;
}

std::shared_ptr<ProbeCollector> Started(std::shared_ptr<ProbeCollector> c) {
  c->Start();
  return c;
}

TEST(PeriodicCollectorTest, NothingIsReadDuringTheInitialWaitAndStopEndsIt) {
  CapturedLog log;
  auto probe = Started(std::make_shared<ProbeCollector>(log.logger, 10, Fast(60s, 1ms)));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(probe->reads, 0);
  probe->Stop();  // must not wait out the minute
  EXPECT_EQ(probe->reads, 0);
}

TEST(PeriodicCollectorTest, EveryStoredCycleIsHandedToTheEmittingLoop) {
  CapturedLog log;
  auto probe = Started(std::make_shared<ProbeCollector>(log.logger, 10, Fast()));
  metric::SampleQueue queue(1000);
  std::thread emitter([&] { probe->Collect(queue); });
  std::vector<metric::MetricSample> got;
  while (got.size() < 3 * ProbeCollector::kPerCycle) {
    auto s = queue.ReceiveFor(5s);
    ASSERT_TRUE(s.has_value()) << "no samples from the loop";
    got.push_back(std::move(*s));
  }
  probe->Stop();
  emitter.join();
  double last = 0;
  for (const auto& s : got) {
    EXPECT_EQ(s.Metric, "probe");
    EXPECT_EQ(s.UUID, "10.0.0.9");
    EXPECT_GE(s.Samples[0].Value, last);  // snapshots only move forward
    last = s.Samples[0].Value;
  }
  EXPECT_GE(probe->stores, 3);
}

TEST(PeriodicCollectorTest, FullQueueHoldsBackTheNextStoreAndCyclesDoNotPileUp) {
  CapturedLog log;
  auto probe = Started(std::make_shared<ProbeCollector>(log.logger, 10, Fast(1ms, 1ms)));
  metric::SampleQueue queue(1);  // the reporter has stopped draining
  std::thread emitter([&] { probe->Collect(queue); });
  ASSERT_TRUE(Eventually([&] { return queue.Size() == 1 && probe->reads >= 1; }));
  std::this_thread::sleep_for(30ms);  // some 30 ticks fall due meanwhile
  // The first cycle's emission waits on the queue; the collector's next
  // cycle, reading included, waits for it to end.
  const int stores = probe->stores, reads = probe->reads;
  EXPECT_EQ(stores, 1);
  EXPECT_EQ(reads, 1);

  for (int i = 0; i < 2 * ProbeCollector::kPerCycle; ++i)
    ASSERT_TRUE(queue.ReceiveFor(5s).has_value());
  EXPECT_TRUE(Eventually([&] { return probe->stores >= 2; }));
  queue.Close();  // lets a blocked emission finish
  probe->Stop();
  emitter.join();
}

TEST(PeriodicCollectorTest, FailureInASamplingCycleIsLoggedAndEndsOnlyThatLoop) {
  CapturedLog log;
  auto probe = Started(std::make_shared<ProbeCollector>(log.logger, 10, Fast(), /*fail=*/true));
  ASSERT_TRUE(Eventually([&] { return !log.WithMsg("panic err").empty(); }));
  const auto entry = log.WithMsg("panic err")[0];
  EXPECT_EQ(entry["level"], "error");
  EXPECT_EQ(entry["error"], "disk on fire");
  EXPECT_EQ(entry["collector"], "probeCollector");
  EXPECT_FALSE(entry["panic"].get<std::string>().empty());  // the stack
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(probe->reads, 1);  // the loop is over; no further ticks are taken
}

TEST(PeriodicCollectorTest, NonPositiveIntervalEndsTheSamplingLoopAtOnce) {
  for (std::int64_t interval : {0, -5}) {
    CapturedLog log;
    Options o;  // production periods: the interval would drive them
    auto probe = Started(std::make_shared<ProbeCollector>(log.logger, interval, o));
    ASSERT_TRUE(Eventually([&] { return !log.WithMsg("panic msg").empty(); })) << interval;
    // "panic msg" carries two "panic" fields (value, then stack): look at the raw line.
    EXPECT_THAT(log.sink->Text(),
                HasSubstr(R"("panic":"non-positive interval for the collector ticker: )" +
                          std::to_string(interval) + "\""));
    EXPECT_EQ(probe->reads, 0);
  }
}

TEST(ScheduleClockTest, ReadingsOnePeriodApartGetSecondsOnePeriodApartDespiteDelays) {
  using namespace std::chrono;
  // Ticks due every second, the first at wall time 100.999 s; each reading
  // comes a few milliseconds early or late. Stamping each with its own wall
  // second would give 100, 102, 102, 104, 104.
  const auto steady0 = steady_clock::time_point(hours(1));
  const auto wall0 = system_clock::time_point(milliseconds(100999));
  const std::int64_t delay_ms[] = {0, 3, -2, 9, 4};
  std::vector<std::int64_t> seconds;
  std::size_t i = 0;
  auto offset = milliseconds(0);
  ScheduleClock clock(1s, [&] {
    const auto at = seconds.size() * 1000 + delay_ms[i++];
    return std::pair(steady0 + milliseconds(at), wall0 + milliseconds(at) + offset);
  });
  for (int k = 0; k < 5; ++k) seconds.push_back(clock().unix_seconds);
  EXPECT_THAT(seconds, ::testing::ElementsAre(100, 101, 102, 103, 104));
  // The wall clock is set forward by a minute: a new schedule from there.
  offset = minutes(1);
  i = 0;
  seconds.clear();
  seconds.resize(5);
  EXPECT_EQ(clock().unix_seconds, 165);  // 100.999 + 5 s + 60 s
}

// Counters that grow linearly with (steady) time, written by the collector's
// own clock just before each reading, so that every reading sees exactly
// slope x elapsed. A counter reset can be scheduled for a later reading.
class LinearNetDev {
 public:
  static constexpr double kBytesPerSecond = 2e7;
  static constexpr double kPacketsPerSecond = 5e4;

  explicit LinearNetDev(const omra::testing::FixtureTree& tree) : tree_(tree) {}

  ReadingTime operator()() {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (readings_ == 0) origin_ = now;
    if (reset_pending_) {
      origin_ = now;  // the device starts again from zero
      reset_pending_ = false;
      reset_second_ = kFirstSecond + readings_;
    }
    const double t = std::chrono::duration<double>(now - origin_).count();
    const auto bytes = static_cast<std::uint64_t>(1e9 + kBytesPerSecond * t);
    const auto packets = static_cast<std::uint64_t>(1e6 + kPacketsPerSecond * t);
    const std::string counters = std::to_string(bytes) + " " + std::to_string(packets) +
                                 " 0 0 0 0 0 0 " + std::to_string(bytes) + " " +
                                 std::to_string(packets) + " 0 0 0 0 0 0\n";
    tree_.Put("/proc/net/dev",
              "Inter-|   Receive |  Transmit\n face |bytes packets errs drop fifo frame "
              "compressed multicast|bytes packets errs drop fifo colls carrier compressed\n"
              "  eth0: " + counters);
    // A distinct wall-clock second per reading: timestamps identify readings.
    return ReadingTime{now, kFirstSecond + readings_++};
  }
  void ResetAtNextReading() {
    std::lock_guard lock(mu_);
    reset_pending_ = true;
  }
  std::int64_t reset_second() const {
    std::lock_guard lock(mu_);
    return reset_second_;
  }
  std::int64_t readings() const {
    std::lock_guard lock(mu_);
    return readings_;
  }

  static constexpr std::int64_t kFirstSecond = 1800000000;

 private:
  const omra::testing::FixtureTree& tree_;
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point origin_;  // guarded by mu_
  std::int64_t readings_ = 0;                     // guarded by mu_
  bool reset_pending_ = false;                    // guarded by mu_
  std::int64_t reset_second_ = -1;                // guarded by mu_
};

TEST(PeriodicCollectorTest, RatesFollowTheCountersThroughAStalledQueueAndSkipAReset) {
  omra::testing::FixtureTree tree;
  CapturedLog log;
  auto counters = std::make_shared<LinearNetDev>(tree);
  Options o = Fast(1ms, 40ms);
  o.root = tree.root();
  o.clock = [counters] { return (*counters)(); };
  // The configured interval (1 s) is far from the real period: a rate divided
  // by it would be off by a factor of 25.
  auto net = NewNetIOCollector(log.logger, 1, "10.0.0.9", o);
  metric::SampleQueue queue(3);  // the reporter stops draining for a while
  std::thread emitter([&] { net->Collect(queue); });
  std::this_thread::sleep_for(400ms);  // ten periods with a full queue

  std::vector<metric::MetricSample> got;
  auto take_until = [&](std::int64_t readings) {
    while (counters->readings() < readings) {
      if (auto s = queue.ReceiveFor(5s)) got.push_back(std::move(*s));
    }
  };
  take_until(counters->readings() + 4);
  counters->ResetAtNextReading();
  take_until(counters->readings() + 5);
  net->StopEmitting();
  while (auto s = queue.ReceiveFor(200ms)) got.push_back(std::move(*s));
  emitter.join();
  net->Stop();

  const std::int64_t reset = counters->reset_second();
  ASSERT_GT(reset, 0);
  std::map<std::string, std::int64_t> last_second;
  std::size_t rates = 0;
  bool after_reset = false;
  for (const auto& s : got) {
    ASSERT_EQ(s.Samples.size(), 1u);
    const std::int64_t second = s.Samples[0].Timestamp;
    const double value = s.Samples[0].Value;
    // One value per series and reading, readings in order.
    auto [it, first] = last_second.try_emplace(s.Metric, second);
    if (!first) {
      EXPECT_GT(second, it->second) << s.Metric;
      it->second = second;
    }
    after_reset = after_reset || second > reset;
    double slope = -1;
    if (s.Metric == "sys_host_net_in_bytes" || s.Metric == "sys_host_net_out_bytes") {
      slope = LinearNetDev::kBytesPerSecond;
    } else if (s.Metric == "sys_host_net_in_pps" || s.Metric == "sys_host_net_out_pps") {
      slope = LinearNetDev::kPacketsPerSecond;
    }
    if (slope > 0) {
      // Byte and packet counters went back at the reset (errors and drops
      // stayed 0 and keep their rates).
      EXPECT_NE(second, reset) << s.Metric << ": a rate across the counter reset";
      ++rates;
      EXPECT_NEAR(value, slope, slope * 0.1) << s.Metric << " at reading " << second;
    }
  }
  EXPECT_GE(rates, 4u * 5);
  EXPECT_TRUE(after_reset) << "nothing emitted after the reset";
}

// A latch a test can wait on with a time limit.
class Flag {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return set_; });
  }
  bool IsSet() {
    std::lock_guard lock(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;  // guarded by mu_
};

// Collectors on a pool of their own, attached to their queues as the agent's
// wiring attaches them.
class AttachedCollectorTest : public ::testing::Test {
 protected:
  std::shared_ptr<ProbeCollector> Probe(std::size_t queue_capacity,
                                        std::function<void()> while_reading = {}) {
    Options o = Fast(1ms, 2ms);
    o.scheduler = &scheduler_;
    auto probe = std::make_shared<ProbeCollector>(log_.logger, 10, o);
    probe->while_reading = std::move(while_reading);
    queue_ = std::make_shared<metric::SampleQueue>(queue_capacity);
    EXPECT_TRUE(probe->Attach(queue_, [this] { done_.Set(); }));
    probe->Start();
    return probe;
  }

  CapturedLog log_;
  Scheduler scheduler_{2};
  std::shared_ptr<metric::SampleQueue> queue_;
  Flag done_;
};

TEST_F(AttachedCollectorTest, StopDuringAReadEmitsNothingMoreAndReportsDoneAfterTheRead) {
  Flag reading, release;
  auto probe = Probe(1000, [&] {
    reading.Set();
    release.WaitFor(5s);
  });
  ASSERT_TRUE(reading.WaitFor(5s));
  EXPECT_TRUE(probe->StopEmitting());  // does not wait for the read
  EXPECT_FALSE(done_.IsSet());
  release.Set();
  ASSERT_TRUE(done_.WaitFor(5s));
  std::this_thread::sleep_for(10ms);  // five periods
  EXPECT_EQ(probe->reads, 1);
  EXPECT_EQ(queue_->Size(), 0u);  // a reading taken while stopping is not emitted
}

TEST_F(AttachedCollectorTest, StopDuringABlockedEmissionFinishesThatCycleOnceThereIsRoom) {
  auto probe = Probe(1);  // the reporter has stopped draining
  ASSERT_TRUE(Eventually([&] { return queue_->Size() == 1; }));
  EXPECT_TRUE(probe->StopEmitting());
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(done_.IsSet()) << "the cycle in hand is not complete yet";
  std::vector<metric::MetricSample> got;
  while (!done_.IsSet() || queue_->Size() > 0) {
    if (auto s = queue_->ReceiveFor(5s)) {
      got.push_back(std::move(*s));
    } else {
      break;
    }
  }
  ASSERT_TRUE(done_.WaitFor(5s));
  // The whole cycle in hand, and nothing after it.
  ASSERT_EQ(got.size(), std::size_t{ProbeCollector::kPerCycle});
  for (const auto& s : got) EXPECT_EQ(s.Samples[0].Value, 1);
  EXPECT_EQ(probe->reads, 1);
}

TEST_F(AttachedCollectorTest, StoppedCollectorHasPutWholeCyclesInOrderAndRefusesASecondQueue) {
  auto probe = Probe(1000);
  ASSERT_TRUE(Eventually([&] { return queue_->Size() >= 2 * ProbeCollector::kPerCycle; }));
  // Stop and wait with every cycle's batch put whole: the samples come in
  // whole cycles, in order.
  probe->Stop();
  ASSERT_TRUE(done_.WaitFor(5s));
  const auto got = omra::testing::Drain(*queue_);
  ASSERT_EQ(got.size() % ProbeCollector::kPerCycle, 0u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Samples[0].Value, double(i / ProbeCollector::kPerCycle + 1));
  }
  // A second attach is refused; Collect returns at once on a stopped collector.
  EXPECT_FALSE(probe->Attach(queue_, [] {}));
  metric::SampleQueue other(10);
  probe->Collect(other);
}

TEST(PeriodicCollectorTest, AReadingTakenBeforeTheQueueIsAttachedIsEmittedOnAttach) {
  CapturedLog log;
  Scheduler scheduler(1);
  Options o = Fast(1ms, 1ms);
  o.scheduler = &scheduler;
  auto probe = Started(std::make_shared<ProbeCollector>(log.logger, 10, o));
  ASSERT_TRUE(Eventually([&] { return probe->reads >= 1; }));
  std::this_thread::sleep_for(10ms);  // ten periods without a queue
  EXPECT_EQ(probe->reads, 1) << "no further readings before emission starts";
  auto queue = std::make_shared<metric::SampleQueue>(1000);
  ASSERT_TRUE(probe->Attach(queue, {}));
  auto first = queue->ReceiveFor(5s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Samples[0].Value, 1);  // the held reading, not a newer one
  probe->Stop();
}

}  // namespace
}  // namespace omra::collector
