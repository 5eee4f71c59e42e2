// Plugin output: the JSON a script prints on standard output and the metric
// samples made from it.
//
// The output is a JSON array of records {"Metric", "UUID", "Tags",
// "Samples": [{"Timestamp", "Value"}]}; keys match without regard to case
// (the last of several spellings wins), unknown keys are ignored and absent or
// null ones read as empty. Only the tags and the sample values are used:
// samples are stamped with the time of conversion. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "metric/metric.h"

namespace omra::plugins {

// Metric name of the run-status sample.
inline constexpr char kRunStatusMetric[] = "sys.host.plugin.timeout";

struct PluginRecord {
  metric::TagMap tags;
  std::vector<double> values;  // in output order
};

// Fails on empty or malformed JSON, on a top level that is not an array (or
// null), and on a key whose value has the wrong type (a tag value that is not
// text, a non-integer timestamp, a value that is not a finite number).
// Array elements and samples that are null are skipped.
[[nodiscard]] absl::StatusOr<std::vector<PluginRecord>> ParsePluginOutput(std::string_view json);

// One sample per value: metric `metric_uuid`, UUID `host_ip`, the record's tags.
std::vector<metric::MetricSample> PluginSamples(const std::vector<PluginRecord>& records,
                                                const std::string& metric_uuid,
                                                const std::string& host_ip);

// The run-status sample: 1 after a run whose output was used, 0 after a run
// that was ended for overrunning; tagged {"plugin": plugin_name}.
metric::MetricSample RunStatusSample(const std::string& plugin_name, const std::string& host_ip,
                                     double value);

}  // namespace omra::plugins
