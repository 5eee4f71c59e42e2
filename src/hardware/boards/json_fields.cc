#include "hardware/boards/json_fields.h"

#include <cmath>
#include <limits>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"

namespace omra::hardware {

absl::StatusOr<Json> ParseJson(std::string_view text) {
  Json doc = Json::parse(text.begin(), text.end(), /*cb=*/nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    return absl::InvalidArgumentError("output is not valid JSON");
  }
  return doc;
}

absl::StatusOr<Json> ParseJsonObject(std::string_view text) {
  absl::StatusOr<Json> doc = ParseJson(text);
  if (!doc.ok()) return doc.status();
  if (!doc->is_object()) return absl::InvalidArgumentError("output is not a JSON object");
  return doc;
}

const Json* FindExact(const Json* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  auto it = obj->find(std::string(key));
  return it == obj->end() ? nullptr : &*it;
}

const Json* FindFold(const Json* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  if (const Json* exact = FindExact(obj, key)) return exact;
  for (auto it = obj->begin(); it != obj->end(); ++it) {
    if (absl::EqualsIgnoreCase(absl::string_view(it.key().data(), it.key().size()),
                               absl::string_view(key.data(), key.size()))) {
      return &it.value();
    }
  }
  return nullptr;
}

const Json* FirstElement(const Json* list) {
  if (list == nullptr || !list->is_array() || list->empty()) return nullptr;
  return &list->front();
}

std::string TextOf(const Json* value) {
  if (value == nullptr || !value->is_string()) return "";
  return value->get<std::string>();
}

std::optional<std::int64_t> IntOf(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer()) {
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return value->get<std::int64_t>();
  }
  if (value->is_number_float()) {
    double d = value->get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e18) {
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;
}

std::optional<double> NumberOf(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

Json ValueOr(const Json* value) { return value == nullptr ? Json() : *value; }

}  // namespace omra::hardware
