// A compiled backtracking pattern (PCRE2) for the few tool-output rules that
// need what the linear-time engine lacks: look-ahead, lazy quantifiers with
// "." matching line breaks, "^" at line starts and extended layout.
//
// Every match runs under a match and depth limit, so text that would make the
// pattern backtrack for ever ends in an error instead of a hung cycle. The
// patterns are the program's own; only the subjects come from tools.
// Thread-safe: a compiled pattern is immutable and each match uses its own
// match data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace omra::hardware {

class BacktrackingPattern {
 public:
  enum Option : std::uint32_t {
    kDotAll = 1u << 0,     // "." also matches line breaks
    kMultiline = 1u << 1,  // "^" and "$" match at every line start and end
    kExtended = 1u << 2,   // layout white space and # comments are ignored
  };

  // Compiles `pattern`; fails with the engine's message and offset.
  [[nodiscard]] static absl::StatusOr<BacktrackingPattern> Compile(std::string_view pattern,
                                                                   std::uint32_t options);

  // The first match in `subject`: element 0 is the whole match, then one
  // element per capture group ("" for a group that did not take part).
  // nullopt when there is no match; an error when the engine gives up (match
  // or depth limit) or fails otherwise.
  [[nodiscard]] absl::StatusOr<std::optional<std::vector<std::string>>> Match(
      std::string_view subject) const;

  // The engine's name, for log messages.
  static constexpr std::string_view kEngine = "pcre2";

 private:
  struct Compiled;
  explicit BacktrackingPattern(std::shared_ptr<const Compiled> compiled)
      : compiled_(std::move(compiled)) {}
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace omra::hardware
