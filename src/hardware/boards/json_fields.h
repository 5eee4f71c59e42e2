// Lenient access to JSON documents printed by storage tools.
//
// Tool output is outside input: a member that is missing or holds a value of
// another kind reads as empty (an empty text, no number, a null value), never
// as an error and never as an exception. Only text that is not JSON at all is
// an error. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "nlohmann/json.hpp"

namespace omra::hardware {

using Json = nlohmann::json;

// Parses one JSON value. Fails (without throwing) on anything that is not a
// complete JSON text, such as output cut short by a time-out.
[[nodiscard]] absl::StatusOr<Json> ParseJson(std::string_view text);

// Parses text that must be a JSON object.
[[nodiscard]] absl::StatusOr<Json> ParseJsonObject(std::string_view text);

// The member `key` of obj, or nullptr when obj is not an object or has no such
// member. FindFold prefers an exact match and otherwise takes the first member
// whose key equals `key` ignoring ASCII letter case.
const Json* FindExact(const Json* obj, std::string_view key);
const Json* FindFold(const Json* obj, std::string_view key);

// The first element of a non-empty array, else nullptr.
const Json* FirstElement(const Json* list);

// A JSON string's text; "" for anything else (including nullptr).
std::string TextOf(const Json* value);

// An integral JSON number (a float with no fraction counts); nullopt otherwise.
std::optional<std::int64_t> IntOf(const Json* value);

// A JSON number as double; nullopt otherwise (truth values are not numbers).
std::optional<double> NumberOf(const Json* value);

// The value itself, or null when value is nullptr.
Json ValueOr(const Json* value);

}  // namespace omra::hardware
