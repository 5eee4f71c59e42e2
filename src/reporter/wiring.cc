#include "reporter/wiring.h"

#include "log/guard.h"

namespace omra::reporter {

std::vector<Pipeline> Consume(const std::vector<std::shared_ptr<metric::Collector>>& collectors,
                              std::shared_ptr<naming::Naming> naming, const std::string& data_dir,
                              const std::string& ns, const std::string& register_name,
                              const std::string& token, const log::Log& logger,
                              Options options) {
  if (!options.logger.has_value()) options.logger = logger;
  std::vector<Pipeline> pipelines;
  for (std::size_t i = 0; i < collectors.size(); ++i) {
    if (collectors[i] == nullptr) continue;
    Pipeline p;
    p.key = std::to_string(i);
    p.collector = collectors[i];
    p.queue = std::make_shared<metric::SampleQueue>(kSampleQueueCapacity);
    p.reporter = NewMetricReporter(naming, data_dir, p.key, token, ns, register_name, options);
    log::Go(logger, [reporter = p.reporter, queue = p.queue] { reporter->Consume(*queue); });
    pipelines.push_back(std::move(p));
  }
  for (const Pipeline& p : pipelines) {
    log::Go(logger, [collector = p.collector, queue = p.queue] { collector->Collect(*queue); });
  }
  return pipelines;
}

}  // namespace omra::reporter
