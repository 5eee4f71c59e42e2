#include "plugins/output.h"

#include <strings.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "absl/strings/str_cat.h"

namespace omra::plugins {
namespace {

using nlohmann::json;

// Deeper nesting than any valid output needs is refused before parsing, so a
// script cannot drive the parser into deep recursion.
constexpr int kMaxDepth = 64;

absl::Status CheckDepth(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) {
        return absl::InvalidArgumentError(
            absl::StrCat("plugin output nested deeper than ", kMaxDepth, " levels"));
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return absl::OkStatus();
}

absl::Status TypeError(const std::string& what, const json& value) {
  return absl::InvalidArgumentError("plugin output: " + what + " cannot be a JSON " +
                                    value.type_name());
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The value under `key` in any letter case; the last spelling wins. Null and
// absent keys give nullptr.
const json* Member(const json& object, std::string_view key) {
  const json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualsNoCase(it.key(), key)) found = &it.value();
  }
  return found != nullptr && !found->is_null() ? found : nullptr;
}

absl::Status ReadSample(const json& sample, std::vector<double>& values) {
  if (!sample.is_object()) return TypeError("a sample", sample);
  if (const json* ts = Member(sample, "Timestamp")) {
    const bool fits = ts->is_number_integer() &&
                      (!ts->is_number_unsigned() ||
                       ts->get<std::uint64_t>() <=
                           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!fits) return TypeError("Timestamp", *ts);
  }
  double value = 0;
  if (const json* v = Member(sample, "Value")) {
    if (!v->is_number()) return TypeError("Value", *v);
    value = v->get<double>();
    if (!std::isfinite(value)) {
      return absl::InvalidArgumentError("plugin output: Value out of range");
    }
  }
  values.push_back(value);
  return absl::OkStatus();
}

absl::StatusOr<PluginRecord> ReadRecord(const json& item) {
  if (!item.is_object()) return TypeError("a record", item);
  PluginRecord record;
  for (const char* key : {"Metric", "UUID"}) {
    if (const json* text = Member(item, key); text != nullptr && !text->is_string()) {
      return TypeError(key, *text);
    }
  }
  if (const json* tags = Member(item, "Tags")) {
    if (!tags->is_object()) return TypeError("Tags", *tags);
    for (auto it = tags->begin(); it != tags->end(); ++it) {
      if (it.value().is_null()) {
        record.tags[it.key()] = "";
      } else if (it.value().is_string()) {
        record.tags[it.key()] = it.value().get<std::string>();
      } else {
        return TypeError("tag " + it.key(), it.value());
      }
    }
  }
  if (const json* samples = Member(item, "Samples")) {
    if (!samples->is_array()) return TypeError("Samples", *samples);
    for (const json& sample : *samples) {
      if (sample.is_null()) continue;
      if (absl::Status s = ReadSample(sample, record.values); !s.ok()) return s;
    }
  }
  return record;
}

}  // namespace

absl::StatusOr<std::vector<PluginRecord>> ParsePluginOutput(std::string_view text) {
  if (absl::Status s = CheckDepth(text); !s.ok()) return s;
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return absl::InvalidArgumentError("plugin output is empty");
  }
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return absl::InvalidArgumentError(absl::StrCat("plugin output is not valid JSON: ", e.what()));
  }
  std::vector<PluginRecord> records;
  if (doc.is_null()) return records;
  if (!doc.is_array()) return TypeError("the output", doc);
  for (const json& item : doc) {
    if (item.is_null()) continue;
    absl::StatusOr<PluginRecord> record = ReadRecord(item);
    if (!record.ok()) return record.status();
    records.push_back(*std::move(record));
  }
  return records;
}

std::vector<metric::MetricSample> PluginSamples(const std::vector<PluginRecord>& records,
                                                const std::string& metric_uuid,
                                                const std::string& host_ip) {
  std::vector<metric::MetricSample> samples;
  for (const PluginRecord& record : records) {
    for (double value : record.values) {
      samples.push_back(metric::NewMetric(metric_uuid, host_ip, value, record.tags));
    }
  }
  return samples;
}

metric::MetricSample RunStatusSample(const std::string& plugin_name, const std::string& host_ip,
                                     double value) {
  return metric::NewMetric(kRunStatusMetric, host_ip, value, {{"plugin", plugin_name}});
}

}  // namespace omra::plugins
