// The three plugin-table operations the heartbeater hands plugin tasks to.
// They run on the heartbeater's task only, one at a time.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "kivoagentmaster/host.pb.h"
#include "log/log.h"
#include "metric/pipeline.h"

namespace omra::app {

// Plugin tasks by MetricUuid.
using PluginTable = std::map<std::string, kivoagentmaster::PluginTask>;

struct PluginHooks {
  // Starts the plugins of the table that are not running yet; their samples go
  // to the queue.
  std::function<void(const PluginTable&, metric::SampleQueue&, const log::Log&)> AddNewPlugins;
  // Stops and forgets every running plugin whose key is not in the table.
  std::function<void(const PluginTable&)> DelNoUsePlugins;
  // Stops and forgets every running plugin.
  std::function<void()> ClearAllPlugins;
};

// The plugin scheduler's operations as this build provides them.
PluginHooks DefaultPluginHooks();

}  // namespace omra::app
