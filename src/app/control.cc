#include "app/control.h"

#include "app/heartbeater.h"
#include "hashring/hash_ring.h"
#include "log/guard.h"
#include "reporter/reporter.h"

namespace omra::app {

void StartControl(const config::Config& cfg, const log::Log& logger, const std::string& ip,
                  std::shared_ptr<naming::Naming> naming) {
  auto ring = std::make_shared<hashring::HashRing>(50000);
  auto heartbeater =
      std::make_shared<HeartBeater>(cfg.Service.AgentMasterRegisterName, naming, std::move(ring),
                                    logger, ip, cfg.Receiver.Token);
  reporter::Options reporter_options;
  reporter_options.logger = logger;
  std::shared_ptr<reporter::MetricReporter> plugin_reporter = reporter::NewMetricReporter(
      naming, cfg.Receiver.DataDir, "plugin", cfg.Receiver.Token, cfg.Receiver.Namespace,
      cfg.Receiver.RegisterName, reporter_options);
  log::Go(logger, [heartbeater, plugin_reporter] { heartbeater->Start(*plugin_reporter); });
}

}  // namespace omra::app
