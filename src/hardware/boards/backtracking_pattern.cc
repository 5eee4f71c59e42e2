#include "hardware/boards/backtracking_pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace omra::hardware {
namespace {

// Far above what the patterns need on real tool output (a few thousand
// steps), far below what would stall a cycle.
constexpr std::uint32_t kMatchLimit = 10'000'000;
constexpr std::uint32_t kDepthLimit = 100'000;

std::string ErrorText(int code) {
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return absl::StrCat("error ", code);
  return reinterpret_cast<const char*>(buffer);
}

}  // namespace

struct BacktrackingPattern::Compiled {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Compiled() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

absl::StatusOr<BacktrackingPattern> BacktrackingPattern::Compile(std::string_view pattern,
                                                                 std::uint32_t options) {
  std::uint32_t flags = 0;
  if ((options & kDotAll) != 0) flags |= PCRE2_DOTALL;
  if ((options & kMultiline) != 0) flags |= PCRE2_MULTILINE;
  if ((options & kExtended) != 0) flags |= PCRE2_EXTENDED;
  int code = 0;
  PCRE2_SIZE offset = 0;
  auto compiled = std::make_shared<Compiled>();
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 flags, &code, &offset, nullptr);
  if (compiled->code == nullptr) {
    return absl::InvalidArgumentError(
        absl::StrCat("pattern error at offset ", offset, ": ", ErrorText(code)));
  }
  compiled->context = pcre2_match_context_create(nullptr);
  if (compiled->context == nullptr) return absl::ResourceExhaustedError("no match context");
  pcre2_set_match_limit(compiled->context, kMatchLimit);
  pcre2_set_depth_limit(compiled->context, kDepthLimit);
  return BacktrackingPattern(std::move(compiled));
}

absl::StatusOr<std::optional<std::vector<std::string>>> BacktrackingPattern::Match(
    std::string_view subject) const {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(compiled_->code, nullptr), &pcre2_match_data_free);
  if (data == nullptr) return absl::ResourceExhaustedError("no match data");
  const int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), 0, 0, data.get(), compiled_->context);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) return absl::ResourceExhaustedError(ErrorText(rc));
  std::uint32_t groups = 0;
  pcre2_pattern_info(compiled_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  std::vector<std::string> out;
  out.reserve(groups + 1);
  for (std::uint32_t i = 0; i <= groups; ++i) {
    const PCRE2_SIZE start = ovector[2 * i];
    const PCRE2_SIZE end = ovector[2 * i + 1];
    if (start == PCRE2_UNSET || end < start) {
      out.emplace_back();
    } else {
      out.emplace_back(subject.substr(start, end - start));
    }
  }
  return out;
}

}  // namespace omra::hardware
