// The agent's own counters of one collector position's pipeline: from the
// collector's sample queue through the reporter to the receiver or the file
// queue. Exposed on the local API's "/metrics" with the label index = the
// position's queue key ("0", "1", ..., "plugin"), like the file queue's metrics.
//
//   omra_agent_samples_collected_total{index}     samples the reporter took from the collector
//   omra_agent_samples_posted_total{index}        samples the receiver accepted
//   omra_agent_samples_queued_total{index}        samples written to the file queue
//   omra_agent_samples_dropped_total{index}       samples given up (refused or unencodable)
//   omra_agent_posts_failed_total{index}          posts that did not deliver their batch
//   omra_agent_last_post_duration_seconds{index}  duration of the latest post
//
// Thread-safe; the counters are atomics and may be shared by any number of
// tasks.
#pragma once

#include <memory>
#include <string>

#include "selfmetrics/registry.h"

namespace omra::selfmetrics {

struct PipelineMetrics {
  std::shared_ptr<Counter> collected;
  std::shared_ptr<Counter> posted;
  std::shared_ptr<Counter> queued;
  std::shared_ptr<Counter> dropped;
  std::shared_ptr<Counter> posts_failed;
  std::shared_ptr<Gauge> last_post_seconds;
};

// The metrics of position `key` in `registry`: registered on the first call,
// the same objects on every later call with that key and registry (a reporter
// built again under the same key keeps counting where the last one stopped).
// Never fails: should a name already be taken in `registry` by someone else,
// that counter still works but is not exposed.
std::shared_ptr<PipelineMetrics> ForPipeline(const std::string& key,
                                             Registry& registry = Registry::Default());

}  // namespace omra::selfmetrics
