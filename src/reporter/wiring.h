// The collector wiring: every collector gets its own bounded sample queue and
// its own reporter, whose queue key is the collector's position in the list.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "metric/pipeline.h"
#include "naming/naming.h"
#include "reporter/reporter.h"

namespace omra::reporter {

// Capacity of each collector's sample queue; a full queue makes the collector wait.
inline constexpr std::size_t kSampleQueueCapacity = 1000;

// One collector's pipeline as started by Consume.
struct Pipeline {
  std::string key;  // the reporter's queue key: the collector's position
  std::shared_ptr<metric::Collector> collector;
  std::shared_ptr<metric::SampleQueue> queue;
  std::shared_ptr<MetricReporter> reporter;
};

// For i = 0 .. n-1 in order: creates queue i (capacity 1000) and reporter i
// with key decimal(i) (NewMetricReporter: a queue that cannot be initialised
// ends the process) and attaches the queue to the reporter (its batching runs
// on the reporters' shared task); each collector, attached to its queue
// before the reporters are built, emits from the collectors' scheduler
// (Attach), or, when it cannot be attached, from a task of its own running
// its Collect.
// A null entry is a position whose collector this build does not have: it keeps
// its number (so the keys of the others do not move) but gets no queue and no
// reporter. Tasks run under the panic guard for the life of the process; the
// returned pipelines share ownership with them.
// Shutdown of every pipeline started by Consume, and of every other live
// reporter (the plugin reporter): first each collector is asked to stop
// emitting, and its last emission to complete (collectors that cannot stop
// are skipped), then every reporter writes the samples it holds in memory,
// queued and pending, to its file queue without posting (PersistAll). Returns when all
// is written or at the deadline; true when all is written.
bool ShutdownPipelines(std::chrono::steady_clock::time_point deadline);

std::vector<Pipeline> Consume(const std::vector<std::shared_ptr<metric::Collector>>& collectors,
                              std::shared_ptr<naming::Naming> naming, const std::string& data_dir,
                              const std::string& ns, const std::string& register_name,
                              const std::string& token, const log::Log& logger,
                              Options options = {});

}  // namespace omra::reporter
