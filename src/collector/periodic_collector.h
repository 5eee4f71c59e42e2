// The shape shared by the OS collectors: a sampling loop that reads the host's
// statistics on a ticker and stores them as the collector's snapshot, and an
// emitting loop (Collect) that turns each stored snapshot into samples.
//
// The sampling loop waits one period, then reads on every tick of an
// omra::Ticker (a tick that falls due during a slow cycle waits, further ones
// are dropped). After storing a reading under the write lock it hands one
// event to the emitting loop over a rendezvous channel, so at most one cycle
// per collector is in flight: while Collect emits under the read lock, the
// next store waits. A failure escaping a sampling cycle is logged by the panic
// guard and ends that collector's sampling loop only.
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
// Collectors are built by their New... functions, which start the sampling
// loop. The agent stops them only at shutdown (StopEmitting); Stop exists for
// tests and benchmarks. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/ticker.h"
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
// Not thread-safe: one sampling loop per instance.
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
  bool start = true;  // false: no sampling loop; the caller drives SampleCycle
  // Read once per cycle, just before the statistics are read. Default: the
  // real clocks, with the wall-clock second taken from the reading's place on
  // the tick schedule (ScheduleClock).
  std::function<ReadingTime()> clock;
};

// How a collector departs from the common shape.
struct CollectorShape {
  // Events the hand-off holds before the sampling loop waits; 0 makes it a
  // rendezvous (one cycle in flight).
  std::size_t signal_capacity = 0;
  // Whether the collector's log entries carry "collector" = its name.
  bool name_in_log = true;
};

// Puts samples on a collector's queue, stamped with the time of the reading
// they come from, blocking while the queue is full. A value that is absent
// (a rate that cannot be computed this cycle) is left out. Once the queue is
// closed, further samples are discarded.
class Emitter {
 public:
  Emitter(metric::SampleQueue& queue, const std::string& ip, std::int64_t timestamp)
      : queue_(queue), ip_(ip), timestamp_(timestamp) {}
  void operator()(std::string metric, double value, metric::TagMap tags = {});
  void operator()(std::string metric, std::optional<double> value, metric::TagMap tags = {}) {
    if (value.has_value()) (*this)(std::move(metric), *value, std::move(tags));
  }
  // Puts a ready-made sample unchanged (its own time stamp kept).
  void Put(metric::MetricSample sample);
  std::size_t count() const { return count_; }

 private:
  metric::SampleQueue& queue_;
  const std::string& ip_;
  const std::int64_t timestamp_;
  std::size_t count_ = 0;
  bool closed_ = false;
};

class PeriodicCollector : public metric::Collector {
 public:
  ~PeriodicCollector() override;
  PeriodicCollector(const PeriodicCollector&) = delete;
  PeriodicCollector& operator=(const PeriodicCollector&) = delete;

  // The emitting loop: one emission per hand-off event, until Stop.
  void Collect(metric::SampleQueue& queue) final;

  // One sampling cycle as the loop runs it on a tick (read the clock, read the
  // statistics, store under the write lock), without the hand-off event.
  void SampleCycle();
  // One emission as the emitting loop makes it for an event: nothing unless
  // the snapshot is prepared and has not been emitted yet (a hand-off that
  // holds several events for one reading emits that reading once). Returns
  // the number of samples put.
  std::size_t EmitCycle(metric::SampleQueue& queue);

  // Ends both loops: the ticker stops, the hand-off channel closes and the
  // sampling thread is joined. Idempotent. A store waiting behind an emission
  // that is blocked on a full queue ends only once that queue is drained or
  // closed. Collect must have returned before the collector is destroyed.
  void Stop();

  // Shutdown: no further readings; the emitting loop finishes the emission in
  // hand and Collect returns. Does not wait. Returns true (Collect ends).
  bool StopEmitting() override;

  const std::string& name() const { return name_; }

  // Starts the sampling loop (unless Options::start is false); called by the
  // New... functions once the object is complete.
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
  void samplingLoop();

  const std::string name_;
  const std::chrono::milliseconds period_;
  const bool start_;
  const std::function<ReadingTime()> clock_;
  ReadingTime cycle_time_;  // sampling task; the time of the reading in progress
  bool stored_ = false;     // sampling task; BeginStore ran in this cycle
  ReadingTime taken_[2];    // guarded by lock; [0] current snapshot, [1] the one before
  // Reading time of the snapshot emitted last. Emitting task only.
  std::chrono::steady_clock::time_point emitted_{};
  Ticker ticker_;            // first fires after first_wait, then every period_
  Channel<bool> signal_;  // the hand-off between the loops (CollectorShape::signal_capacity)
  std::thread sampler_;
  bool stopped_ = false;  // guarded by stop_mu_
  std::mutex stop_mu_;
};

// Period the loops run at for a configured interval, unless overridden.
std::chrono::milliseconds PeriodFor(std::int64_t interval, const Options& options);

}  // namespace omra::collector
