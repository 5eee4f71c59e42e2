// Picks one instance out of a service's instance list.
#pragma once

#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "absl/status/statusor.h"
#include "naming/registry.h"

namespace omra::naming {

class Balancer {
 public:
  virtual ~Balancer() = default;
  // Fails with "no endpoints available" for an empty list.
  [[nodiscard]] virtual absl::StatusOr<App> Pick(const std::vector<App>& apps) = 0;
};

// Uniform choice. The generator is seeded once with the current time in
// nanoseconds and shared by all callers; Pick is thread-safe.
class Random : public Balancer {
 public:
  Random();
  [[nodiscard]] absl::StatusOr<App> Pick(const std::vector<App>& apps) override;

  // The one instance of the process.
  static std::shared_ptr<Random> Shared();

 private:
  std::mutex mu_;
  std::mt19937_64 rng_;  // guarded by mu_
};

}  // namespace omra::naming
