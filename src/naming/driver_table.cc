#include "naming/driver_table.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "naming/line_logger.h"
#include "naming/registry/consul/consul_registry.h"
#include "naming/registry/zookeeper/zookeeper_registry.h"
#ifdef OMRA_NAMING_HAVE_ETCD
#include "naming/registry/etcd/etcd_registry.h"
#endif

namespace omra::naming {

namespace {

template <typename Factory>
class Table {
 public:
  Table(std::string kind, std::string set_verb)
      : kind_(std::move(kind)), verb_(std::move(set_verb)) {}

  absl::Status Set(const std::string& name, Factory factory) {
    std::unique_lock lock(mu_);
    if (!factory) return absl::InvalidArgumentError(verb_ + " " + kind_ + " is nil");
    if (factories_.contains(name)) {
      return absl::AlreadyExistsError(verb_ + " called twice for " + kind_ + " " + name);
    }
    factories_.emplace(name, std::move(factory));
    return absl::OkStatus();
  }

  absl::StatusOr<Factory> Get(const std::string& name) const {
    std::shared_lock lock(mu_);
    auto it = factories_.find(name);
    if (it == factories_.end()) {
      return absl::NotFoundError(kind_ + " " + name + " is not available");
    }
    return it->second;
  }

 private:
  const std::string kind_;
  const std::string verb_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Factory> factories_;  // guarded by mu_
};

Table<RegistryFactory>& Registries() {
  static auto* const table = new Table<RegistryFactory>("Registry", "set");
  return *table;
}

Table<BalancerFactory>& Balancers() {
  static auto* const table = new Table<BalancerFactory>("Balancer", "register");
  return *table;
}

void OrFatal(const absl::Status& status) {
  if (!status.ok()) Fatal(std::string(status.message()));
}

}  // namespace

absl::Status TrySetRegistry(const std::string& name, RegistryFactory factory) {
  return Registries().Set(name, std::move(factory));
}

absl::StatusOr<std::shared_ptr<Registry>> TryGetRegistry(const std::string& name,
                                                         const Config& config) {
  absl::StatusOr<RegistryFactory> factory = Registries().Get(name);
  if (!factory.ok()) return factory.status();
  // Called outside the table lock: a factory may take its time (dial, authenticate).
  return (*factory)(config);
}

absl::Status TrySetBalancer(const std::string& name, BalancerFactory factory) {
  return Balancers().Set(name, std::move(factory));
}

absl::StatusOr<std::shared_ptr<Balancer>> TryGetBalancer(const std::string& name) {
  absl::StatusOr<BalancerFactory> factory = Balancers().Get(name);
  if (!factory.ok()) return factory.status();
  return (*factory)();
}

void SetRegistry(const std::string& name, RegistryFactory factory) {
  OrFatal(TrySetRegistry(name, std::move(factory)));
}

std::shared_ptr<Registry> GetRegistry(const std::string& name, const Config& config) {
  absl::StatusOr<std::shared_ptr<Registry>> registry = TryGetRegistry(name, config);
  OrFatal(registry.status());
  return *std::move(registry);
}

void SetBalancer(const std::string& name, BalancerFactory factory) {
  OrFatal(TrySetBalancer(name, std::move(factory)));
}

std::shared_ptr<Balancer> GetBalancer(const std::string& name) {
  absl::StatusOr<std::shared_ptr<Balancer>> balancer = TryGetBalancer(name);
  OrFatal(balancer.status());
  return *std::move(balancer);
}

void RegisterBuiltinDrivers() {
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef OMRA_NAMING_HAVE_ETCD
    SetRegistry("etcd", [](const Config& config) -> absl::StatusOr<std::shared_ptr<Registry>> {
      return NewEtcdRegistry(config);
    });
#endif
    SetRegistry("consul", [](const Config& config) -> absl::StatusOr<std::shared_ptr<Registry>> {
      return NewConsul(config);
    });
    SetRegistry("zookeeper", [](const Config& config) -> absl::StatusOr<std::shared_ptr<Registry>> {
      return NewZookeeper(config);
    });
    SetBalancer("random", [] { return std::shared_ptr<Balancer>(Random::Shared()); });
  });
}

}  // namespace omra::naming
