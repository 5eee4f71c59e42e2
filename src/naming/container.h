// The facade's cache: the last known instance list of every service name.
// Thread-safe (one reader/writer lock). A stored list is never changed in
// place; Set replaces it whole.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "naming/registry.h"

namespace omra::naming {

class Container {
 public:
  // The stored list; empty when the name is absent.
  std::vector<App> Get(const std::string& name) const;
  // Replaces the stored list; an empty list is stored too.
  void Set(const std::string& name, std::vector<App> apps);
  // Whether any list (even an empty one) is stored under the name.
  bool Has(const std::string& name) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const std::vector<App>>> apps_;  // guarded by mu_
};

}  // namespace omra::naming
