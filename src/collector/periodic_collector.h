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
// Collectors are built by their New... functions, which start the sampling
// loop. The agent never stops them; Stop exists for tests and benchmarks.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/channel.h"
#include "base/ticker.h"
#include "log/log.h"
#include "metric/metric.h"
#include "metric/pipeline.h"

namespace omra::collector {

// Where a collector reads from and how fast its loop runs. The defaults are
// the production ones; tests shorten the periods and point root at a fixture
// tree. Rates are always divided by the configured interval, never by period.
struct Options {
  std::string root = "/";                               // where /proc and /sys are found
  std::optional<std::chrono::milliseconds> period;      // default: interval seconds
  std::optional<std::chrono::milliseconds> first_wait;  // default: the period
  bool start = true;  // false: no sampling loop; the caller drives SampleCycle
};

// How a collector departs from the common shape.
struct CollectorShape {
  // Events the hand-off holds before the sampling loop waits; 0 makes it a
  // rendezvous (one cycle in flight).
  std::size_t signal_capacity = 0;
  // Whether the collector's log entries carry "collector" = its name.
  bool name_in_log = true;
};

// Puts samples built with NewMetric on a collector's queue, blocking while it
// is full. Once the queue is closed, further samples are discarded.
class Emitter {
 public:
  Emitter(metric::SampleQueue& queue, const std::string& ip) : queue_(queue), ip_(ip) {}
  void operator()(std::string metric, double value, metric::TagMap tags = {});
  // Puts a ready-made sample unchanged (its own time stamp kept).
  void Put(metric::MetricSample sample);
  std::size_t count() const { return count_; }

 private:
  metric::SampleQueue& queue_;
  const std::string& ip_;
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

  // One sampling cycle as the loop runs it on a tick (read, then store under
  // the write lock), without the hand-off event.
  void SampleCycle() { sample(); }
  // One emission as the emitting loop makes it for an event: nothing unless
  // the snapshot is prepared. Returns the number of samples put.
  std::size_t EmitCycle(metric::SampleQueue& queue);

  // Ends both loops: the ticker stops, the hand-off channel closes and the
  // sampling thread is joined. Idempotent. A store waiting behind an emission
  // that is blocked on a full queue ends only once that queue is drained or
  // closed. Collect must have returned before the collector is destroyed.
  void Stop();

  const std::string& name() const { return name_; }

  // Starts the sampling loop (unless Options::start is false); called by the
  // New... functions once the object is complete.
  void Start();

 protected:
  PeriodicCollector(std::string name, const log::Log& logger, std::int64_t interval, std::string ip,
                    const Options& options, CollectorShape shape = {});

  // Reads the statistics and replaces the snapshot under the write lock.
  virtual void sample() = 0;
  // Whether the snapshot can be emitted; called with the read lock held.
  virtual bool prepared() const = 0;
  // Builds the cycle's samples in order; called with the read lock held.
  virtual void emit(Emitter& out) const = 0;

  // Counter difference over the configured interval, modulo 2^64.
  double Rate(std::uint64_t current, std::uint64_t previous) const {
    return static_cast<double>(current - previous) / static_cast<double>(interval);
  }

  const log::Log logger;  // carries "collector" = name
  const std::string ip;
  const std::int64_t interval;     // seconds; the divisor of every rate
  mutable std::shared_mutex lock;  // guards the snapshot members of the subclass

 private:
  void samplingLoop();

  const std::string name_;
  const std::chrono::milliseconds period_;
  const bool start_;
  Ticker ticker_;            // first fires after first_wait, then every period_
  Channel<bool> signal_;  // the hand-off between the loops (CollectorShape::signal_capacity)
  std::thread sampler_;
  bool stopped_ = false;  // guarded by stop_mu_
  std::mutex stop_mu_;
};

// Period the loops run at for a configured interval, unless overridden.
std::chrono::milliseconds PeriodFor(std::int64_t interval, const Options& options);

}  // namespace omra::collector
