// Start-routine steps from the collector list to the wiring task: builds the
// collectors the configuration enables, creates the naming facade and starts
// the wiring task that gives each collector its queue and reporter.
#include "app/pipelines.h"

#include <memory>
#include <vector>

#include "collector/os_collectors.h"
#include "hardware/collector.h"
#include "log/guard.h"
#include "naming/naming.h"
#include "reporter/wiring.h"

namespace omra::app {

std::shared_ptr<naming::Naming> StartPipelines(const config::Config& cfg, const log::Log& logger,
                                               const std::string& ip) {
  // Step 6: the OS collectors, positions 0 (host) to 8 (kernel log).
  std::vector<std::shared_ptr<metric::Collector>> collectors;
  if (cfg.Collector.OsMetricScrapeEnable) {
    const std::int64_t interval =
        cfg.Collector.OsMetricScrapeInterval == 0 ? 10 : cfg.Collector.OsMetricScrapeInterval;
    collectors = collector::NewOsCollectors(logger, interval, ip, cfg.Log.Dir);
  }
  // Step 7: the hardware collector, detection started, last in the list.
  if (cfg.Collector.HardwareMetricScrapeEnable) {
    const std::int64_t interval =
        cfg.Collector.HardwareScrpaeInterval == 0 ? 60 : cfg.Collector.HardwareScrpaeInterval;
    std::shared_ptr<hardware::DiskDWCollector> hw =
        hardware::NewDiskHWCollector(ip, logger, static_cast<int>(interval));
    collectors.push_back(std::move(hw));
  }
  if (collectors.empty()) {
    // Nothing will ever be sampled or sent; say why instead of idling silently.
    logger.Warn("no collector is enabled: Collector.OsMetricScrapeEnable and "
                "Collector.HardwareMetricScrapeEnable are both false, so nothing is collected");
  }
  // Step 8: the naming facade; it lives for the whole process.
  naming::Config naming_config;
  naming_config.Driver = cfg.Naming.Driver;
  naming_config.Servers = cfg.Naming.Endpoints;
  naming_config.Username = cfg.Naming.Username;
  naming_config.Password = cfg.Naming.Password;
  std::shared_ptr<naming::Naming> naming_facade = naming::New(naming_config);
  // Step 9: the wiring task. It builds the reporters (each looks up the
  // receiver once) off the start routine, then ends; the tasks it starts
  // hold the queues and reporters for the life of the process.
  log::Go(logger, [collectors, naming_facade, receiver = cfg.Receiver, logger] {
    reporter::Consume(collectors, naming_facade, receiver.DataDir, receiver.Namespace,
                      receiver.RegisterName, receiver.Token, logger);
  });
  return naming_facade;
}

void StopPipelines(std::chrono::steady_clock::time_point deadline) {
  reporter::ShutdownPipelines(deadline);
}

}  // namespace omra::app
