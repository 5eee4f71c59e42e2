// Builds the collectors that the configuration enables and starts, per
// collector, one bounded queue and one reporter.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "log/log.h"

namespace omra::naming {
class Naming;
}

namespace omra::app {

// Start routine steps from the collector list up to the wiring task. Returns
// once every task is started, with the naming facade it created (null when
// this build has no pipelines). Throws log::PanicMessage on a startup failure.
std::shared_ptr<naming::Naming> StartPipelines(const config::Config& cfg, const log::Log& logger,
                                               const std::string& ip);

}  // namespace omra::app
