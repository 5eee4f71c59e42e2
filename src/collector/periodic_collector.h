// The shape shared by the OS collectors: a sampling cycle that reads the
// host's statistics and stores them as the collector's snapshot, and an
// emission that turns each stored snapshot into samples.
//
// Both run on a Scheduler shared by all collectors (a small fixed pool of
// workers driven by one schedule), as one job per collector: each run reads,
// stores under the write lock and then emits the cycle's samples to the
// queue in one batch. The first run comes one first_wait plus one period
// after construction, then one every period; a run is never in progress on
// two workers at once, and a tick that falls due during a slow run (a slow
// read, an emission waiting on a full queue) runs once when it ends while
// further ones are dropped, so cycles never pile up and at most one cycle per
// collector is in flight. A failure escaping a cycle is logged by the panic
// guard and ends that collector's job only.
//
// Emission starts when a queue is attached (Attach, or Collect, which
// attaches and then waits until the collector stops). A reading taken before
// that waits for the queue and is emitted as soon as it is attached; no
// further readings are taken meanwhile unless the collector's shape says so.
//
// Every reading carries the time it was taken (ReadingTime, taken just before
// the statistics are read). Samples are stamped with the reading's wall-clock
// second, not with the time they are emitted, and rates divide counter
// differences by the measured time between the two readings, so a stalled
// emission neither shifts timestamps nor inflates rates. A counter that went
// backwards gives no rate for that cycle. A reading replaced before it was
// emitted is never emitted (each emission takes one snapshot whole, values and
// time together under the read lock).
//
// Collectors are built by their New... functions, which schedule the job. The
// agent stops them only at shutdown (StopEmitting); Stop exists for tests and
// benchmarks. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/scheduler.h"
#include "log/log.h"
#include "metric/metric.h"
#include "metric/pipeline.h"

namespace omra::collector {

// When a reading was taken: the monotonic time for rates, and the wall-clock
// time in whole Unix seconds for the samples' timestamps.
struct ReadingTime {
  std::chrono::steady_clock::time_point steady{};
  std::int64_t unix_seconds = 0;
};

// The real clocks.
ReadingTime Now();

// The real clocks for readings taken on a ticker of the given period: the
// steady time is the reading's own; the wall-clock second is that of the
// reading's place on the schedule (the first reading's wall time plus whole
// periods), so that readings one period apart are stamped exactly one period
// apart whatever the scheduling delay of each tick. A wall clock that jumps
// by more than a second against the steady one starts a new schedule.
// Not thread-safe: one collector's cycles per instance.
class ScheduleClock {
 public:
  using Clocks = std::function<std::pair<std::chrono::steady_clock::time_point,
                                         std::chrono::system_clock::time_point>()>;
  // clocks: the steady and wall clocks read together (the real ones by default).
  explicit ScheduleClock(std::chrono::milliseconds period, Clocks clocks = {});
  ReadingTime operator()();

 private:
  const std::chrono::milliseconds period_;
  const Clocks clocks_;
  bool started_ = false;
  std::chrono::steady_clock::time_point steady_base_;
  std::chrono::system_clock::time_point wall_base_;
};

// Where a collector reads from and how fast its loop runs. The defaults are
// the production ones; tests shorten the periods, point root at a fixture
// tree and may replace the clock.
struct Options {
  std::string root = "/";                               // where /proc and /sys are found
  std::optional<std::chrono::milliseconds> period;      // default: interval seconds
  std::optional<std::chrono::milliseconds> first_wait;  // default: the period
  bool start = true;  // false: no job; the caller drives SampleCycle and EmitCycle
  // The pool the job runs on; null: Scheduler::Shared(). Must outlive the collector.
  Scheduler* scheduler = nullptr;
  // Read once per cycle, just before the statistics are read. Default: the
  // real clocks, with the wall-clock second taken from the reading's place on
  // the tick schedule (ScheduleClock).
  std::function<ReadingTime()> clock;
};

// How a collector departs from the common shape.
struct CollectorShape {
  // Whether readings go on before a queue is attached, each replacing the
  // last, rather than the first one waiting for the queue.
  bool read_before_attach = false;
  // Whether the collector's log entries carry "collector" = its name.
  bool name_in_log = true;
};

// Builds one cycle's samples in order, stamped with the time of the reading
// they come from, at the end of `samples`; the cycle is then put on the queue
// as one batch. A value that is absent (a rate that cannot be computed this
// cycle) is left out.
class Emitter {
 public:
  Emitter(const std::string& ip, std::int64_t timestamp, std::vector<metric::MetricSample>& samples)
      : ip_(ip), timestamp_(timestamp), samples_(samples) {}
  void operator()(std::string metric, double value, metric::TagMap tags = {});
  void operator()(std::string metric, std::optional<double> value, metric::TagMap tags = {}) {
    if (value.has_value()) (*this)(std::move(metric), *value, std::move(tags));
  }
  // Adds a ready-made sample unchanged (its own time stamp kept).
  void Put(metric::MetricSample sample) { samples_.push_back(std::move(sample)); }

 private:
  const std::string& ip_;
  const std::int64_t timestamp_;
  std::vector<metric::MetricSample>& samples_;
};

class PeriodicCollector : public metric::Collector {
 public:
  ~PeriodicCollector() override;
  PeriodicCollector(const PeriodicCollector&) = delete;
  PeriodicCollector& operator=(const PeriodicCollector&) = delete;

  // Attaches `queue` and waits until the collector is stopped (StopEmitting
  // or Stop) and its last emission is complete.
  void Collect(metric::SampleQueue& queue) final;
  // Emission into `queue` from the scheduler; `done` is called once the
  // collector is stopped and its last emission is complete. Returns false
  // when a queue is attached already.
  bool Attach(std::shared_ptr<metric::SampleQueue> queue, std::function<void()> done) final;

  // One sampling cycle as the job runs it on a tick (read the clock, read the
  // statistics, store under the write lock), without the emission.
  void SampleCycle();
  // One emission as the job makes it after a store: nothing unless the
  // snapshot is prepared and has not been emitted yet (a reading is emitted
  // once). The cycle's samples go on the queue together, in order, waiting
  // while it is full; once it is closed the rest is discarded. Returns the
  // number of samples put.
  std::size_t EmitCycle(metric::SampleQueue& queue);

  // Ends the job and waits for a cycle in progress: one whose emission waits
  // on a full queue ends only once that queue is drained or closed.
  // Idempotent; Collect returns.
  void Stop();

  // Shutdown: no further readings; the emission in hand finishes, then
  // Collect returns (or Attach's `done` is called). Does not wait. Returns true.
  bool StopEmitting() override;

  const std::string& name() const { return name_; }

  // Schedules the job (unless Options::start is false); called by the New...
  // functions once the object is complete.
  void Start();

 protected:
  PeriodicCollector(std::string name, const log::Log& logger, std::int64_t interval, std::string ip,
                    const Options& options, CollectorShape shape = {});

  // Reads the statistics and replaces the snapshot under the write lock,
  // taken with BeginStore.
  virtual void sample() = 0;
  // Whether the snapshot can be emitted; called with the read lock held.
  virtual bool prepared() const = 0;
  // Builds the cycle's samples in order; called with the read lock held.
  virtual void emit(Emitter& out) const = 0;

  // Takes the write lock for storing this cycle's reading and records the
  // reading's time as the snapshot's (the previous snapshot's time moves to
  // the second slot). A sample() that stores without it gets its time stored
  // right after it returns.
  std::unique_lock<std::shared_mutex> BeginStore();

  // Seconds between the previous and the current reading (0 before there are
  // two). Call with the read lock held.
  double Elapsed() const;
  // Per-second rate of a counter between the previous and the current
  // reading; absent when the counter went backwards (reset, device
  // re-created) or no time passed. Call with the read lock held.
  std::optional<double> Rate(std::uint64_t current, std::uint64_t previous) const;
  // Each counter pair did not go backwards.
  static bool Advanced(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> pairs) {
    for (const auto& [current, previous] : pairs) {
      if (current < previous) return false;
    }
    return true;
  }

  const log::Log logger;  // carries "collector" = name
  const std::string ip;
  const std::int64_t interval;     // configured seconds
  mutable std::shared_mutex lock;  // guards the snapshot members of the subclass

 private:
  // One run of the job: a reading, then its emission once a queue is
  // attached. False when a failure escaped (logged; the job ends).
  bool runCycle();
  // The job has ended and has no run in progress.
  void onJobEnded();

  const std::string name_;
  const std::chrono::milliseconds period_;
  const std::chrono::milliseconds first_wait_;
  const std::chrono::steady_clock::time_point created_;
  const bool start_;
  const bool read_before_attach_;
  Scheduler& scheduler_;
  const std::function<ReadingTime()> clock_;
  ReadingTime cycle_time_;  // sampling side; the time of the reading in progress
  bool stored_ = false;     // sampling side; BeginStore ran in this cycle
  ReadingTime taken_[2];    // guarded by lock; [0] current snapshot, [1] the one before
  // Reading time of the snapshot emitted last. Emission side only.
  std::chrono::steady_clock::time_point emitted_{};
  // The batch being built; keeps its capacity from cycle to cycle, so that
  // an emission does not grow a fresh vector. Emission side only.
  std::vector<metric::MetricSample> batch_;

  std::mutex state_mu_;
  std::condition_variable state_cv_;  // with state_mu_: stopping_ or ended_ changed
  // All guarded by state_mu_.
  std::shared_ptr<Scheduler::Job> job_;
  std::shared_ptr<metric::SampleQueue> queue_;  // null until attached
  std::function<void()> done_;                  // Attach's; called once
  bool held_ = false;      // a reading taken before a queue was attached awaits emission
  bool stopping_ = false;  // StopEmitting or Stop was called
  bool ended_ = true;      // no job scheduled or running
};

// Period the loops run at for a configured interval, unless overridden.
std::chrono::milliseconds PeriodFor(std::int64_t interval, const Options& options);

}  // namespace omra::collector
