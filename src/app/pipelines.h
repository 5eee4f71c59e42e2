// Builds the collectors that the configuration enables and starts, per
// collector, one bounded queue and one reporter.
#pragma once

#include <chrono>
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

// Stop routine: collectors finish the emission in hand, then every reporter
// writes the samples it holds in memory to its file queue (no post), so a
// stop loses nothing. Returns when done or at the deadline.
void StopPipelines(std::chrono::steady_clock::time_point deadline);

}  // namespace omra::app
