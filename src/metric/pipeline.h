// The two ends of a collector's pipeline: a Collector feeds samples into its
// bounded queue, either from a task running Collect or from its own scheduler
// once attached; a Consumer drains a queue and never returns.
#pragma once

#include <functional>
#include <memory>

#include "base/channel.h"
#include "metric/metric.h"

namespace omra::metric {

using SampleQueue = Channel<MetricSample>;

class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Collect(SampleQueue& queue) = 0;
  // Shutdown: asks the collector to take no further readings and to return
  // from Collect once the emission in hand is complete, without waiting for
  // it. Returns false when the collector cannot do that (its Collect never
  // returns); the caller then closes the queue instead.
  virtual bool StopEmitting() { return false; }
  // Starts emission into `queue` without a task of the caller's: the
  // collector emits from its own scheduler, and after StopEmitting calls
  // `done` once its last emission is complete (the point where Collect would
  // have returned). Returns false when the collector cannot: the caller then
  // runs Collect on a task. Called at most once, instead of Collect.
  virtual bool Attach(std::shared_ptr<SampleQueue> queue, std::function<void()> done) {
    (void)queue;
    (void)done;
    return false;
  }
};

class Consumer {
 public:
  virtual ~Consumer() = default;
  virtual void Consume(SampleQueue& queue) = 0;
};

}  // namespace omra::metric
