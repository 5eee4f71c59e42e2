// Small readers of board results shared by the board tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hardware/records.h"
#include "metric/metric.h"

namespace omra::hardware::testing {

inline std::vector<std::string> Locations(const std::vector<PD>& pds) {
  std::vector<std::string> out;
  for (const PD& pd : pds) out.push_back(pd.Location);
  return out;
}

// "metric tag=value tag=value ... = value" per sample, tags sorted, for
// comparing whole emissions at a glance.
inline std::vector<std::string> Rendered(const std::vector<metric::MetricSample>& samples) {
  std::vector<std::string> out;
  for (const metric::MetricSample& s : samples) {
    std::string line = s.Metric;
    for (const auto& [key, value] : s.Tags) line += " " + key + "=" + value;
    char number[32];
    std::snprintf(number, sizeof number, "%g", s.Samples.empty() ? -1.0 : s.Samples[0].Value);
    out.push_back(line + " = " + number);
  }
  return out;
}

// The value of the first sample named `metric` whose tag `key` is `value`.
inline std::optional<double> ValueOf(const std::vector<metric::MetricSample>& samples,
                                     const std::string& metric, const std::string& key,
                                     const std::string& value) {
  for (const metric::MetricSample& s : samples) {
    auto tag = s.Tags.find(key);
    if (s.Metric == metric && tag != s.Tags.end() && tag->second == value && !s.Samples.empty()) {
      return s.Samples[0].Value;
    }
  }
  return std::nullopt;
}

}  // namespace omra::hardware::testing
