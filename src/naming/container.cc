#include "naming/container.h"

#include <mutex>

namespace omra::naming {

std::vector<App> Container::Get(const std::string& name) const {
  std::shared_ptr<const std::vector<App>> list;
  {
    std::shared_lock lock(mu_);
    auto it = apps_.find(name);
    if (it == apps_.end()) return {};
    list = it->second;
  }
  return *list;  // copied outside the lock; the stored list is immutable
}

void Container::Set(const std::string& name, std::vector<App> apps) {
  auto list = std::make_shared<const std::vector<App>>(std::move(apps));
  std::unique_lock lock(mu_);
  apps_[name] = std::move(list);
}

bool Container::Has(const std::string& name) const {
  std::shared_lock lock(mu_);
  return apps_.contains(name);
}

}  // namespace omra::naming
