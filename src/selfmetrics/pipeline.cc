#include "selfmetrics/pipeline.h"

#include <map>
#include <mutex>
#include <utility>

namespace omra::selfmetrics {
namespace {

std::mutex pipelines_mu;
// Guarded by pipelines_mu; entries live for the whole process.
std::map<std::pair<Registry*, std::string>, std::shared_ptr<PipelineMetrics>>& Pipelines() {
  static auto* pipelines =
      new std::map<std::pair<Registry*, std::string>, std::shared_ptr<PipelineMetrics>>();
  return *pipelines;
}

std::shared_ptr<Counter> MakeCounter(Registry& registry, const std::string& name,
                                     const Labels& labels, const std::string& help) {
  absl::StatusOr<std::shared_ptr<Counter>> counter = registry.NewCounter(name, labels, help);
  return counter.ok() ? *std::move(counter) : std::make_shared<Counter>();
}

}  // namespace

std::shared_ptr<PipelineMetrics> ForPipeline(const std::string& key, Registry& registry) {
  std::lock_guard lock(pipelines_mu);
  std::shared_ptr<PipelineMetrics>& slot = Pipelines()[{&registry, key}];
  const Labels labels = {{"index", key}};
  // A registry that no longer holds the set is a new one at the same address.
  if (slot != nullptr && registry.Value("omra_agent_samples_collected_total", labels)) return slot;
  auto m = std::make_shared<PipelineMetrics>();
  m->collected = MakeCounter(registry, "omra_agent_samples_collected_total", labels,
                             "Samples the reporter took from its collector's queue.");
  m->posted = MakeCounter(registry, "omra_agent_samples_posted_total", labels,
                          "Samples the receiver accepted.");
  m->queued = MakeCounter(registry, "omra_agent_samples_queued_total", labels,
                          "Samples written to the reporter's file queue.");
  m->dropped = MakeCounter(registry, "omra_agent_samples_dropped_total", labels,
                           "Samples given up: refused by the receiver or not encodable.");
  m->posts_failed = MakeCounter(registry, "omra_agent_posts_failed_total", labels,
                                "Posts to the receiver that did not deliver their batch.");
  absl::StatusOr<std::shared_ptr<Gauge>> gauge =
      registry.NewGauge("omra_agent_last_post_duration_seconds", labels,
                        "Duration of the reporter's latest post to the receiver.");
  m->last_post_seconds = gauge.ok() ? *std::move(gauge) : std::make_shared<Gauge>();
  slot = m;
  return m;
}

}  // namespace omra::selfmetrics
