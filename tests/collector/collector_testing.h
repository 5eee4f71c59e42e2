// Helpers for collector tests: a logger whose lines can be inspected, and
// lookups over the samples a collector put on its queue.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "log/log.h"
#include "metric/metric.h"
#include "metric/pipeline.h"
#include "nlohmann/json.hpp"

namespace omra::testing {

struct CapturedLog {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Log logger{sink, log::Level::kDebug};

  std::vector<nlohmann::json> Entries() const {
    std::vector<nlohmann::json> out;
    for (const std::string& line : sink->Lines()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Entries with this message.
  std::vector<nlohmann::json> WithMsg(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (nlohmann::json& e : Entries()) {
      if (e.value("msg", "") == msg) out.push_back(std::move(e));
    }
    return out;
  }
};

inline std::vector<metric::MetricSample> Drain(metric::SampleQueue& queue) {
  std::vector<metric::MetricSample> out;
  while (auto s = queue.TryReceive()) out.push_back(std::move(*s));
  return out;
}

inline std::vector<std::string> MetricNames(const std::vector<metric::MetricSample>& samples) {
  std::vector<std::string> names;
  for (const auto& s : samples) names.push_back(s.Metric);
  return names;
}

// The samples with this metric name and exactly these tags.
inline std::vector<metric::MetricSample> Find(const std::vector<metric::MetricSample>& samples,
                                              const std::string& metric,
                                              const metric::TagMap& tags = {}) {
  std::vector<metric::MetricSample> out;
  for (const auto& s : samples) {
    if (s.Metric == metric && s.Tags == tags) out.push_back(s);
  }
  return out;
}

// The value of the one sample with this name and tags; fails the test when
// there is not exactly one.
inline double ValueOf(const std::vector<metric::MetricSample>& samples, const std::string& metric,
                      const metric::TagMap& tags = {}) {
  const auto found = Find(samples, metric, tags);
  EXPECT_EQ(found.size(), 1u) << metric;
  if (found.size() != 1 || found[0].Samples.size() != 1) return -1;
  return found[0].Samples[0].Value;
}

}  // namespace omra::testing
