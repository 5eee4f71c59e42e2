// The "zookeeper" driver: a placeholder whose operations are not implemented.
// Every operation fails with "implement me" and has no other effect.
#pragma once

#include <memory>

#include "naming/registry.h"

namespace omra::naming {

class Zookeeper : public Registry {
 public:
  absl::Status Deregister(const App& app) override;
  absl::StatusOr<std::vector<App>> Discover(const std::string& name) override;
  absl::StatusOr<NotifyStream> Register(const App& app) override;
  absl::StatusOr<WatchStream> Watch(const std::string& name) override;
};

// Returns the placeholder for any Config.
absl::StatusOr<std::shared_ptr<Registry>> NewZookeeper(const Config& config);

}  // namespace omra::naming
