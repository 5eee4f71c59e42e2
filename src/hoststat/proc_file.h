// Whole-file reads into a reused buffer and the allocation-free scanning
// helpers that the /proc and /sys parsers share.
//
// /proc files are generated on every read and may be returned in pieces, so a
// file is read until end of file; the buffer keeps its capacity between reads,
// so a steady reader allocates nothing once it has seen its largest file.
// Thread-compatible: one caller at a time per FileBuffer.
#pragma once

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "absl/status/statusor.h"

namespace omra::hoststat {

class FileBuffer {
 public:
  explicit FileBuffer(std::size_t initial_capacity = 16 * 1024);

  // Reads the whole file. The view stays valid until the next Read. Fails with
  // the errno of open or read ("open <path>: No such file or directory").
  [[nodiscard]] absl::StatusOr<std::string_view> Read(const std::string& path);
  // Reads the open file fd from its start to its end; errors name path.
  [[nodiscard]] absl::StatusOr<std::string_view> ReadOpen(int fd, const std::string& path);

 private:
  absl::StatusOr<std::string_view> ReadToEnd(int fd, const std::string& path);

  std::vector<char> buf_;
};

// root + path, where path is absolute ("/proc/stat"); a root of "" or "/" gives
// path unchanged. A trailing "/" of root is ignored.
std::string JoinRoot(std::string_view root, std::string_view path);

// The scanners below run for every line and field of every file read each
// cycle, so they are inline: a call per field would cost more than the scan.

// Whether c separates fields: a space, a tab or a carriage return.
inline bool IsFieldSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Cuts the next line (without its '\n') off the front of *rest.
inline std::string_view NextLine(std::string_view* rest) {
  const char* const begin = rest->data();
  const std::size_t size = rest->size();
  const void* nl = size == 0 ? nullptr : std::memchr(begin, '\n', size);
  if (nl == nullptr) {
    *rest = {};
    return std::string_view(begin, size);
  }
  const std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nl) - begin);
  *rest = std::string_view(begin + len + 1, size - len - 1);
  return std::string_view(begin, len);
}

// The first field separator in [p, end), or end. Eight bytes are tested at
// once while eight remain: fields are mostly numbers of several digits.
inline const char* FindFieldSpace(const char* p, const char* const end) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    // The high bit of each byte that is zero; the lowest one marked is exact.
    const auto zero_bytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    for (; end - p >= 8; p += 8) {
      std::uint64_t x;
      std::memcpy(&x, p, sizeof(x));
      const std::uint64_t hit = zero_bytes(x ^ (kOnes * ' ')) | zero_bytes(x ^ (kOnes * '\t')) |
                                zero_bytes(x ^ (kOnes * '\r'));
      if (hit != 0) return p + (std::countr_zero(hit) >> 3);
    }
  }
  while (p != end && !IsFieldSpace(*p)) ++p;
  return p;
}

// Cuts the next field separated by spaces or tabs off the front of *line;
// empty when none is left.
inline std::string_view NextField(std::string_view* line) {
  const char* p = line->data();
  const char* const end = p + line->size();
  while (p != end && IsFieldSpace(*p)) ++p;
  const char* const start = p;
  p = FindFieldSpace(p, end);
  *line = std::string_view(p, static_cast<std::size_t>(end - p));
  return std::string_view(start, static_cast<std::size_t>(p - start));
}

// Strips spaces and tabs at both ends.
std::string_view TrimSpace(std::string_view text);

// Parses a whole decimal (or, with base 16, hexadecimal) unsigned number.
inline bool ParseUint(std::string_view text, std::uint64_t* value, int base = 10) {
  if (text.empty()) return false;
  const char* const end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, *value, base);
  return ec == std::errc() && ptr == end;
}

// InvalidArgument error "<what> "<text>"" (the offending input quoted).
absl::Status MalformedError(std::string_view what, std::string_view text);

// Decodes the octal escapes (\040 for a space, \011, \012, \134) that the
// kernel writes into mount tables. Other backslashes are kept.
std::string UnescapeOctal(std::string_view text);

}  // namespace omra::hoststat
