// Small text helpers shared by the boards that read plain-text tool output
// (LSI HBA, HP Smart Array, PMC, NVMe, Shannon). Pure functions; thread-safe.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace omra::hardware {

using KeyValues = std::map<std::string, std::string, std::less<>>;

// The colon line rule of the indented "key: value" tools: every line matching
// "\s+(.*?)\s*:\s+(.*)\s*" gives key = first capture, value = second capture
// trimmed; a later line with the same key wins.
KeyValues ColonLines(std::string_view text);

// The value of `key`, or "" when absent.
std::string ValueOf(const KeyValues& values, std::string_view key);

// `text` without any "-".
std::string WithoutDashes(std::string_view text);

// `text` split at runs of ASCII white space, without empty fields.
std::vector<std::string_view> Fields(std::string_view text);

// `text` cut at every occurrence of `separator` (empty parts kept).
std::vector<std::string_view> SplitAt(std::string_view text, std::string_view separator);

// `text` cut at every match of `separator` (empty parts kept). A separator
// that matches the empty text does not cut.
std::vector<std::string_view> SplitAtPattern(std::string_view text, const re2::RE2& separator);

// True when `text` contains `part`.
bool Contains(std::string_view text, std::string_view part);

// True when `text` is one or more ASCII digits.
bool IsDigits(std::string_view text);

}  // namespace omra::hardware
