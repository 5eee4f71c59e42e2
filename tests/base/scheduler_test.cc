// The shared scheduler: a small pool of workers running periodic jobs with
// Ticker semantics (no pile-up, one run at a time per job) and cancellation
// that lets the run in hand finish.
#include "base/scheduler.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace omra {
namespace {

using namespace std::chrono_literals;
using Clock = Scheduler::Clock;

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto deadline = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A gate runs may wait at; Open lets every waiter (and later comer) through.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  bool AwaitWaiters(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;    // guarded by mu_
  bool open_ = false;  // guarded by mu_
};

TEST(SchedulerTest, SlowRunsDelayOtherJobsOnlyWhenEveryWorkerIsHeld) {
  struct Case {
    std::size_t workers;
    int slow_jobs;
    bool others_run;
  };
  for (const Case& c : {Case{2, 1, true}, Case{2, 2, false}, Case{1, 1, false}, Case{3, 2, true}}) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.slow_jobs << " held");
    Gate gate;
    std::atomic<int> fast_runs{0};
    {
      Scheduler scheduler(c.workers);
      std::vector<std::shared_ptr<Scheduler::Job>> jobs;
      for (int i = 0; i < c.slow_jobs; ++i) {
        jobs.push_back(scheduler.Add(Clock::now(), 1ms, [&] {
          gate.Wait();
          return true;
        }));
      }
      ASSERT_TRUE(gate.AwaitWaiters(c.slow_jobs));
      jobs.push_back(scheduler.Add(Clock::now(), 1ms, [&] {
        ++fast_runs;
        return true;
      }));
      if (c.others_run) {
        EXPECT_TRUE(Eventually([&] { return fast_runs >= 5; }));
      } else {
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(fast_runs, 0);
      }
      gate.Open();
      // Released, the fast job gets its turn in every case.
      EXPECT_TRUE(Eventually([&] { return fast_runs >= 5; }));
      for (const auto& job : jobs) scheduler.Cancel(job);
    }
  }
}

TEST(SchedulerTest, TicksMissedDuringASlowRunRunOnceThenTheGridResumes) {
  Scheduler scheduler(2);
  Gate gate;
  std::mutex mu;
  std::vector<Clock::time_point> starts;  // guarded by mu
  const auto first = Clock::now();
  constexpr auto kPeriod = 10ms;
  auto job = scheduler.Add(first, kPeriod, [&] {
    bool is_first = false;
    {
      std::lock_guard lock(mu);
      starts.push_back(Clock::now());
      is_first = starts.size() == 1;
    }
    if (is_first) gate.Wait();
    return true;
  });
  ASSERT_TRUE(gate.AwaitWaiters(1));
  std::this_thread::sleep_for(20 * kPeriod);  // twenty ticks fall due
  const auto released = Clock::now();
  gate.Open();
  std::this_thread::sleep_for(5 * kPeriod);
  scheduler.Cancel(job);
  std::lock_guard lock(mu);
  ASSERT_GE(starts.size(), 2u);
  // One run for all the missed ticks, at once.
  EXPECT_LT(starts[1] - released, 5 * kPeriod);
  // Then one run per period again: the twenty missed ticks do not pile up
  // (which would give some 25 runs in these five periods).
  EXPECT_GE(starts.size(), 3u);
  EXPECT_LE(starts.size(), 2u + 6u);
}

TEST(SchedulerTest, AJobNeverRunsOnTwoWorkersAtOnce) {
  Scheduler scheduler(4);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> runs{0};
  auto job = scheduler.Add(Clock::now(), 1ms, [&] {
    const int now_inside = ++inside;
    int seen = most.load();
    while (now_inside > seen && !most.compare_exchange_weak(seen, now_inside)) {
    }
    std::this_thread::sleep_for(5ms);  // five periods per run
    --inside;
    ++runs;
    return true;
  });
  scheduler.RunNow(job);  // a request while running waits for the run to end
  ASSERT_TRUE(Eventually([&] { return runs >= 6; }));
  scheduler.Cancel(job);
  EXPECT_EQ(most, 1);
}

TEST(SchedulerTest, CancelLetsTheRunInHandFinishAndThenReportsTheEnd) {
  Scheduler scheduler(2);
  Gate gate;
  std::atomic<int> runs{0};
  std::atomic<bool> run_finished{false};
  std::atomic<int> ended{0};
  auto job = scheduler.Add(
      Clock::now(), 1ms,
      [&] {
        ++runs;
        gate.Wait();
        run_finished = true;
        return true;
      },
      [&] {
        EXPECT_TRUE(run_finished);
        ++ended;
      });
  ASSERT_TRUE(gate.AwaitWaiters(1));
  scheduler.Cancel(job);  // does not wait for the run
  EXPECT_EQ(ended, 0);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return ended == 1; }));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runs, 1);
  scheduler.Cancel(job);  // idempotent: no second end
  EXPECT_EQ(ended, 1);
}

TEST(SchedulerTest, EndsAreReportedForIdleCancelsAndForBodiesThatStop) {
  Scheduler scheduler(1);
  std::atomic<int> ended{0};
  auto idle = scheduler.Add(Clock::now() + 1h, 1h, [] { return true; }, [&] { ++ended; });
  scheduler.Cancel(idle);
  EXPECT_EQ(ended, 1);  // nothing in progress: reported at once

  std::atomic<int> runs{0};
  scheduler.Add(Clock::now(), 1ms, [&] { return ++runs < 3; }, [&] { ++ended; });
  ASSERT_TRUE(Eventually([&] { return ended == 2; }));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runs, 3);
}

TEST(SchedulerTest, RunNowRunsAtOnceWithoutMovingTheGrid) {
  Scheduler scheduler(1);
  std::atomic<int> runs{0};
  auto job = scheduler.Add(Clock::now() + 1h, 1h, [&] {
    ++runs;
    return true;
  });
  scheduler.RunNow(job);
  ASSERT_TRUE(Eventually([&] { return runs == 1; }));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runs, 1);  // the next run is still an hour away
  scheduler.Cancel(job);
}

}  // namespace
}  // namespace omra
