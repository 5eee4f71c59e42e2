// Used when this build has no collector/reporter wiring: the agent starts,
// serves its API and logs that it produces no metrics.
#include "app/pipelines.h"

namespace omra::app {

void StartPipelines(const config::Config&, const log::Log& logger, const std::string&) {
  logger.Warn("no metric pipelines are built into this agent");
}

}  // namespace omra::app
