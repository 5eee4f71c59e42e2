#include "naming/registry/zookeeper/zookeeper_registry.h"

namespace omra::naming {

namespace {

absl::Status NotImplemented() { return absl::UnimplementedError("implement me"); }

}  // namespace

absl::Status Zookeeper::Deregister(const App&) { return NotImplemented(); }

absl::StatusOr<std::vector<App>> Zookeeper::Discover(const std::string&) {
  return NotImplemented();
}

absl::StatusOr<NotifyStream> Zookeeper::Register(const App&) { return NotImplemented(); }

absl::StatusOr<WatchStream> Zookeeper::Watch(const std::string&) { return NotImplemented(); }

absl::StatusOr<std::shared_ptr<Registry>> NewZookeeper(const Config&) {
  return std::make_shared<Zookeeper>();
}

}  // namespace omra::naming
