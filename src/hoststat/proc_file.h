// Whole-file reads into a reused buffer and the allocation-free scanning
// helpers that the /proc and /sys parsers share.
//
// /proc files are generated on every read and may be returned in pieces, so a
// file is read until end of file; the buffer keeps its capacity between reads,
// so a steady reader allocates nothing once it has seen its largest file.
// Thread-compatible: one caller at a time per FileBuffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace omra::hoststat {

class FileBuffer {
 public:
  explicit FileBuffer(std::size_t initial_capacity = 16 * 1024);

  // Reads the whole file. The view stays valid until the next Read. Fails with
  // the errno of open or read ("open <path>: No such file or directory").
  [[nodiscard]] absl::StatusOr<std::string_view> Read(const std::string& path);

 private:
  std::vector<char> buf_;
};

// root + path, where path is absolute ("/proc/stat"); a root of "" or "/" gives
// path unchanged. A trailing "/" of root is ignored.
std::string JoinRoot(std::string_view root, std::string_view path);

// Cuts the next line (without its '\n') off the front of *rest.
std::string_view NextLine(std::string_view* rest);
// Cuts the next field separated by spaces or tabs off the front of *line;
// empty when none is left.
std::string_view NextField(std::string_view* line);
// Strips spaces and tabs at both ends.
std::string_view TrimSpace(std::string_view text);
// Parses a whole decimal (or, with base 16, hexadecimal) unsigned number.
bool ParseUint(std::string_view text, std::uint64_t* value, int base = 10);

// InvalidArgument error "<what> "<text>"" (the offending input quoted).
absl::Status MalformedError(std::string_view what, std::string_view text);

// Decodes the octal escapes (\040 for a space, \011, \012, \134) that the
// kernel writes into mount tables. Other backslashes are kept.
std::string UnescapeOctal(std::string_view text);

}  // namespace omra::hoststat
