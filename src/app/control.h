// Start-routine steps for the agent-master steering: the hash ring, the
// heartbeater and the plugin reporter, with the heartbeater's loop started on a
// task of its own.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "log/log.h"

namespace omra::naming {
class Naming;
}

namespace omra::app {

// Creates the ring (50000 points per member), the heartbeater for
// Service.AgentMasterRegisterName and the plugin reporter (queue key "plugin"),
// then starts the heartbeater with its plugin queue attached to that reporter
// (drained by the reporters' shared task). Returns once
// the task is started; everything lives for the rest of the process. A plugin
// reporter whose file queue cannot be initialised ends the process.
void StartControl(const config::Config& cfg, const log::Log& logger, const std::string& ip,
                  std::shared_ptr<naming::Naming> naming);

}  // namespace omra::app
