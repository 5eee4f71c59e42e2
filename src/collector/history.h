// Helpers for the collectors that keep two readings as lists in read order.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace omra::collector {

// Calls fn(current, previous) for every record of `current` whose name is also
// in `previous`, in the order of `current`. Readings are usually in the same
// order, so the record at the same position is tried first.
template <typename T, typename Fn>
void ForEachPair(const std::vector<T>& current, const std::vector<T>& previous, Fn&& fn) {
  for (std::size_t i = 0; i < current.size(); ++i) {
    const T* match = nullptr;
    if (i < previous.size() && previous[i].name == current[i].name) {
      match = &previous[i];
    } else {
      for (const T& p : previous) {
        if (p.name == current[i].name) {
          match = &p;
          break;
        }
      }
    }
    if (match != nullptr) fn(current[i], *match);
  }
}

// Schedules the sampling job of a freshly built collector and returns it.
template <typename C>
std::shared_ptr<C> StartCollector(std::shared_ptr<C> collector) {
  collector->Start();
  return collector;
}

}  // namespace omra::collector
