#include "app/plugin_handoff.h"

#include "plugins/scheduler.h"

namespace omra::app {

// The process-wide plugin table of the plugin scheduler.
PluginHooks DefaultPluginHooks() {
  PluginHooks hooks;
  hooks.AddNewPlugins = [](const PluginTable& table, metric::SampleQueue& queue,
                           const log::Log& logger) {
    plugins::AddNewPlugins(table, queue, logger);
  };
  hooks.DelNoUsePlugins = [](const PluginTable& table) { plugins::DelNoUsePlugins(table); };
  hooks.ClearAllPlugins = [] { plugins::ClearAllPlugins(); };
  return hooks;
}

}  // namespace omra::app
