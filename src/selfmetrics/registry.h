// Registry of the agent's own gauges and counters, rendered in the Prometheus
// text exposition format.
//
// A metric is identified by its name and its label set; the pair must be
// unique in a registry. Counters only grow; gauges are either set by their
// owner or computed by a function each time the registry renders them.
// Everything here is thread-safe: values are atomics, the registry's table is
// guarded by one mutex, and a gauge function is only called under that mutex,
// so an owner that unregisters its gauges before it dies never has its
// function called afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace omra::selfmetrics {

// Label pairs in the order they are rendered.
using Labels = std::vector<std::pair<std::string, std::string>>;

enum class Kind { kCounter, kGauge };

class Counter {
 public:
  void Inc() { value_.fetch_add(1, std::memory_order_relaxed); }
  void Add(std::uint64_t delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(double value) { value_.store(value, std::memory_order_relaxed); }
  void Add(double delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The process-wide registry.
  static Registry& Default();

  // Registration fails with InvalidArgument for a name or label name that the
  // exposition format does not allow, and with AlreadyExists when the name and
  // labels are taken (by a metric of either kind). `help` may be empty.
  [[nodiscard]] absl::StatusOr<std::shared_ptr<Counter>> NewCounter(const std::string& name,
                                                                    const Labels& labels,
                                                                    const std::string& help = "");
  [[nodiscard]] absl::StatusOr<std::shared_ptr<Gauge>> NewGauge(const std::string& name,
                                                                const Labels& labels,
                                                                const std::string& help = "");
  // A gauge whose value is fn(), called whenever the registry renders or reads it.
  [[nodiscard]] absl::Status NewGaugeFunc(const std::string& name, const Labels& labels,
                                          std::function<double()> fn,
                                          const std::string& help = "");

  // Removes the metric; false when it was not registered. After return its
  // gauge function (if any) is no longer called.
  bool Unregister(const std::string& name, const Labels& labels);

  // Current value of one metric, or nullopt when it is not registered.
  std::optional<double> Value(const std::string& name, const Labels& labels) const;

  // Prometheus text exposition format (version 0.0.4): per metric name one
  // "# HELP" line (when help was given) and one "# TYPE" line, then one sample
  // line per label set; names in ascending order, label sets in ascending order
  // of their rendered text.
  std::string Render() const;

 private:
  struct Entry {
    std::string name;
    std::string labels;  // rendered form: {k="v",...} or empty
    Kind kind;
    std::string help;
    std::shared_ptr<Counter> counter;
    std::shared_ptr<Gauge> gauge;
    std::function<double()> fn;
  };
  absl::Status Add(Entry entry, const Labels& labels);
  static double ValueOf(const Entry& entry);

  mutable std::mutex mu_;
  // Keyed by (name, rendered labels). Guarded by mu_.
  std::map<std::pair<std::string, std::string>, Entry> entries_;
};

// Rendered label set: {k="v",...} with the value escaped as the exposition
// format requires (backslash, double quote and line feed); empty for no labels.
std::string RenderLabels(const Labels& labels);

// A sample value as the exposition format writes it: integers without a
// fraction, other numbers in shortest round-trip form, "+Inf", "-Inf", "NaN".
std::string FormatValue(double value);

}  // namespace omra::selfmetrics
