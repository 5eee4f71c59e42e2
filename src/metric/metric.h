// The metric sample record and its JSON form.
//
// JSON written here is the receiver's contract: members in field order, tags
// in ascending byte order of their keys, "Tags":{} never null, Timestamp as an
// integer, Value as the shortest text that reads back to the same double
// (integral values without a fraction, exponent form below 1e-6 and from 1e21
// on). Samples whose value is not finite are dropped by the encoders.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "absl/status/statusor.h"

namespace omra::metric {

struct Sample {
  std::int64_t Timestamp = 0;  // Unix seconds
  double Value = 0;

  bool operator==(const Sample&) const = default;
};

using TagMap = std::map<std::string, std::string>;

// Nearly every sample carries one value: one is held inline, without an
// allocation of its own.
using SampleList = absl::InlinedVector<Sample, 1>;

struct MetricSample {
  std::string Metric;
  std::string UUID;
  TagMap Tags;
  SampleList Samples;

  bool operator==(const MetricSample&) const = default;
};

// One sample stamped with the current Unix second.
MetricSample NewMetric(std::string metric, std::string ip, double val, TagMap tags = {});

struct MetricSamplesReportRequest {
  std::vector<MetricSample> MetricSamples;
};

struct Status {
  std::int32_t Code = 0;
  std::string Message;
  std::string WarnMessage;
  std::vector<std::string> InvalidMetrics;
};

struct MetricSamplesReportResponse {
  std::optional<::omra::metric::Status> Status;
};

// Appends the JSON object of one sample. The sample must have finite values.
void AppendMetricSampleJson(std::string& out, const MetricSample& sample);
// Appends a double in the receiver's number form.
void AppendJsonNumber(std::string& out, double value);

// JSON array of the samples (the stored batch form). Samples with a non-finite
// value are left out; their number is added to *dropped when given.
std::string EncodeSamples(const std::vector<MetricSample>& samples, std::size_t* dropped = nullptr);
// {"MetricSamples":[...]} with the same dropping rule.
std::string EncodeReportRequest(const std::vector<MetricSample>& samples,
                                std::size_t* dropped = nullptr);

// Parses a stored batch (a JSON array of samples).
[[nodiscard]] absl::StatusOr<std::vector<MetricSample>> DecodeSamples(std::string_view json);
[[nodiscard]] absl::StatusOr<MetricSamplesReportRequest> DecodeReportRequest(std::string_view json);
[[nodiscard]] absl::StatusOr<MetricSamplesReportResponse> DecodeResponse(std::string_view json);
std::string EncodeResponse(const MetricSamplesReportResponse& response);

}  // namespace omra::metric
