#include "app/control.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "app/heartbeater.h"
#include "hashring/hash_ring.h"
#include "log/guard.h"
#include "reporter/reporter.h"

namespace omra::app {
namespace {

// OMRA_HEARTBEAT_PERIOD_MS shortens the heartbeat period for end-to-end tests
// and demos; unset, unparsable or out of range (100 ms .. 10 min) means 10 s.
std::chrono::milliseconds HeartbeatPeriod(const log::Log& logger) {
  const std::chrono::milliseconds fallback = std::chrono::seconds(10);
  const char* text = std::getenv("OMRA_HEARTBEAT_PERIOD_MS");
  if (text == nullptr || *text == '\0') return fallback;
  long ms = 0;
  const char* end = text + std::strlen(text);
  const auto res = std::from_chars(text, end, ms);
  if (res.ec != std::errc() || res.ptr != end || ms < 100 || ms > 600000) {
    logger.Warn("ignoring OMRA_HEARTBEAT_PERIOD_MS", {log::String("value", text)});
    return fallback;
  }
  return std::chrono::milliseconds(ms);
}

}  // namespace

void StartControl(const config::Config& cfg, const log::Log& logger, const std::string& ip,
                  std::shared_ptr<naming::Naming> naming) {
  auto ring = std::make_shared<hashring::HashRing>(50000);
  HeartbeaterOptions options;
  options.period = HeartbeatPeriod(logger);
  auto heartbeater =
      std::make_shared<HeartBeater>(cfg.Service.AgentMasterRegisterName, naming, std::move(ring),
                                    logger, ip, cfg.Receiver.Token, std::move(options));
  reporter::Options reporter_options;
  reporter_options.logger = logger;
  std::shared_ptr<reporter::MetricReporter> plugin_reporter = reporter::NewMetricReporter(
      naming, cfg.Receiver.DataDir, "plugin", cfg.Receiver.Token, cfg.Receiver.Namespace,
      cfg.Receiver.RegisterName, reporter_options);
  // The plugin samples go out on the reporters' shared task; the
  // heartbeater's own task only ticks.
  log::Go(logger, [heartbeater, plugin_reporter] {
    heartbeater->Start([plugin_reporter](std::shared_ptr<metric::SampleQueue> queue) {
      plugin_reporter->Attach(std::move(queue));
    });
  });
}

}  // namespace omra::app
