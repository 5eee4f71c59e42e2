// The agent as a system service: its definition, the systemd unit written by
// "-service install", and the control actions start, stop, restart, install
// and uninstall. Only systemd hosts are supported; elsewhere every action
// fails with a clear error.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "absl/status/status.h"

namespace omra::app {

struct ServiceDefinition {
  std::string Name = "omra-agent";
  std::string DisplayName = "omra-agent";
  std::string Description = "omra host信息采集agent";
  std::string Restart = "on-success";
  std::string SuccessExitStatus = "1 2 8 SIGKILL";
  // Kept for other init systems; systemd units have no line for it.
  std::string OnFailureDelayDuration = "5s";
  std::vector<std::string> Arguments;  // none: the service reads ./config.toml
};

// The five actions, in this order, for "supported actions: %q".
const std::vector<std::string>& ServiceActions();
// ["start" "stop" "restart" "install" "uninstall"]
std::string QuotedActions();

// The unit file text for the program at `executable`.
std::string SystemdUnitText(const ServiceDefinition& def, const std::string& executable);

struct ServiceControlOptions {
  std::string unit_dir = "/etc/systemd/system";
  // Exists only while systemd is the running init system.
  std::string systemd_marker = "/run/systemd/system";
  // Path of the program the unit starts; empty means this executable.
  std::string executable;
  // Runs one systemctl command line; the default runs it with a 30 s limit,
  // its output going to this process's standard output and error.
  std::function<absl::Status(const std::vector<std::string>&)> systemctl;
};

// Performs one control action. Unknown actions and failures are errors.
absl::Status ControlService(const ServiceDefinition& def, const std::string& action,
                            const ServiceControlOptions& options = {});

}  // namespace omra::app
