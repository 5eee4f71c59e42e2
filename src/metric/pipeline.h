// The two ends of a collector's pipeline: a Collector feeds samples into its
// bounded queue and never returns; a Consumer drains a queue and never returns.
#pragma once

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
};

class Consumer {
 public:
  virtual ~Consumer() = default;
  virtual void Consume(SampleQueue& queue) = 0;
};

}  // namespace omra::metric
