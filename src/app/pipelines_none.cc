// Used when this build has no collector/reporter wiring: the agent starts,
// serves its API and logs that it produces no metrics.
#include "app/control.h"
#include "app/pipelines.h"

namespace omra::app {

std::shared_ptr<naming::Naming> StartPipelines(const config::Config&, const log::Log& logger,
                                               const std::string&) {
  logger.Warn("no metric pipelines are built into this agent");
  return nullptr;
}

void StopPipelines(std::chrono::steady_clock::time_point) {}

void StartControl(const config::Config&, const log::Log&, const std::string&,
                  std::shared_ptr<naming::Naming>) {}

}  // namespace omra::app
