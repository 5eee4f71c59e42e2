#include "naming/balancer.h"

#include <chrono>

namespace omra::naming {

Random::Random()
    : rng_(static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch() /
                                      std::chrono::nanoseconds(1))) {}

absl::StatusOr<App> Random::Pick(const std::vector<App>& apps) {
  if (apps.empty()) return absl::UnavailableError("no endpoints available");
  std::uniform_int_distribution<std::size_t> pick(0, apps.size() - 1);
  std::size_t i;
  {
    std::lock_guard lock(mu_);
    i = pick(rng_);
  }
  return apps[i];
}

std::shared_ptr<Random> Random::Shared() {
  static const auto* const instance = new std::shared_ptr<Random>(std::make_shared<Random>());
  return *instance;
}

}  // namespace omra::naming
