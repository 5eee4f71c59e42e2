#include "hardware/boards/text_rules.h"

#include "absl/strings/ascii.h"
#include "absl/strings/str_replace.h"
#include "hardware/tables.h"
#include "re2/re2.h"

namespace omra::hardware {

KeyValues ColonLines(std::string_view text) {
  // The driver-name lookup reads "lspci -v" output with the same rule.
  PciDeviceDetail detail = ParsePciDeviceDetail(text);
  return KeyValues(detail.fields.begin(), detail.fields.end());
}

std::string ValueOf(const KeyValues& values, std::string_view key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

std::string WithoutDashes(std::string_view text) {
  return absl::StrReplaceAll(absl::string_view(text.data(), text.size()), {{"-", ""}});
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && absl::ascii_isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !absl::ascii_isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> SplitAt(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  if (separator.empty()) return {text};
  std::size_t start = 0;
  for (std::size_t at = text.find(separator); at != std::string_view::npos;
       at = text.find(separator, start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::vector<std::string_view> SplitAtPattern(std::string_view text, const re2::RE2& separator) {
  std::vector<std::string_view> parts;
  const re2::StringPiece whole(text.data(), text.size());
  std::size_t start = 0;
  std::size_t from = 0;
  re2::StringPiece found;
  while (from <= text.size() &&
         separator.Match(whole, from, text.size(), re2::RE2::UNANCHORED, &found, 1) &&
         !found.empty()) {
    const std::size_t at = static_cast<std::size_t>(found.data() - text.data());
    parts.push_back(text.substr(start, at - start));
    start = at + found.size();
    from = start;
  }
  parts.push_back(text.substr(start));
  return parts;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool IsDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace omra::hardware
