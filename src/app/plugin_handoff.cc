#include "app/plugin_handoff.h"

namespace omra::app {

// PLACEHOLDERS: this build has no plugin scheduler yet, so plugin tasks are
// logged by the heartbeater and then not run. Replace these three bodies with
// the scheduler's AddNewPlugins / DelNoUsePlugins / ClearAllPlugins when it is
// linked in; nothing else in the heartbeater needs to change.
PluginHooks DefaultPluginHooks() {
  PluginHooks hooks;
  hooks.AddNewPlugins = [](const PluginTable&, metric::SampleQueue&, const log::Log&) {};
  hooks.DelNoUsePlugins = [](const PluginTable&) {};
  hooks.ClearAllPlugins = [] {};
  return hooks;
}

}  // namespace omra::app
