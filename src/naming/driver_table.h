// Process-wide tables of registry drivers and balancers, selected by name.
//
// Each table has its own reader/writer lock. The Set and Get forms end the
// process (Fatal) on a misuse, as befits a failure at startup; the Try forms
// return the same message as an error instead.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "naming/balancer.h"
#include "naming/registry.h"

namespace omra::naming {

// Builds a driver; an error means the driver cannot be used with that Config.
using RegistryFactory =
    std::function<absl::StatusOr<std::shared_ptr<Registry>>(const Config& config)>;
using BalancerFactory = std::function<std::shared_ptr<Balancer>()>;

// "set Registry is nil" for an empty factory, "set called twice for Registry <name>"
// for a name already present.
[[nodiscard]] absl::Status TrySetRegistry(const std::string& name, RegistryFactory factory);
// "Registry <name> is not available" for an unknown name; otherwise the factory's result.
[[nodiscard]] absl::StatusOr<std::shared_ptr<Registry>> TryGetRegistry(const std::string& name,
                                                                       const Config& config);
// "register Balancer is nil", "register called twice for Balancer <name>".
[[nodiscard]] absl::Status TrySetBalancer(const std::string& name, BalancerFactory factory);
// "Balancer <name> is not available".
[[nodiscard]] absl::StatusOr<std::shared_ptr<Balancer>> TryGetBalancer(const std::string& name);

void SetRegistry(const std::string& name, RegistryFactory factory);
// Also ends the process when the driver cannot be built, with the driver's error.
std::shared_ptr<Registry> GetRegistry(const std::string& name, const Config& config);
void SetBalancer(const std::string& name, BalancerFactory factory);
std::shared_ptr<Balancer> GetBalancer(const std::string& name);

// Enters the built-in drivers ("etcd", "consul", "zookeeper") and the "random"
// balancer. Safe to call any number of times; New calls it.
void RegisterBuiltinDrivers();

}  // namespace omra::naming
