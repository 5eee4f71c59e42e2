// Builds the collectors that the configuration enables and starts, per
// collector, one bounded queue and one reporter.
#pragma once

#include <string>

#include "config/config.h"
#include "log/log.h"

namespace omra::app {

// Start routine steps from the collector list up to the wiring task. Returns
// once every task is started. Throws log::PanicMessage on a startup failure.
void StartPipelines(const config::Config& cfg, const log::Log& logger, const std::string& ip);

}  // namespace omra::app
