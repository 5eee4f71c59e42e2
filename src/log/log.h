// Structured JSON logger.
//
// Every entry is one JSON object on one line, keys in this order: "level",
// "ts" (local time, RFC 3339 to the second with the zone offset or "Z"),
// "msg", the fields attached by With (in attach order), then the call's own
// fields. Entries below the logger's level are dropped. Log is a cheap value:
// copies and children made by With share one output, and every entry is
// written to it as one unit, so entries of different threads never interleave.
// Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"

namespace omra::log {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// "debug", "warn", "error" (any case) select that level; anything else is info.
Level ParseLevel(std::string_view text);
std::string_view LevelName(Level level);

// One typed key/value pair of an entry. A Skip field writes nothing.
struct Field {
  enum class Kind { kString, kInt, kUint, kDouble, kBool, kRawJson, kSkip };
  std::string key;
  Kind kind = Kind::kSkip;
  std::string str;  // kString text, or kRawJson already-encoded JSON
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  bool b = false;
};

Field String(std::string key, std::string_view value);
Field Int(std::string key, std::int64_t value);
Field Uint(std::string key, std::uint64_t value);
Field Float(std::string key, double value);
Field Bool(std::string key, bool value);
// A duration written as floating-point seconds.
Field Seconds(std::string key, double seconds);
// Key "error", value the status message (the bare text, no code prefix).
Field Error(const absl::Status& status);
Field Error(std::string_view message);
// A value that is already valid JSON text (object, array, number, ...).
Field Any(std::string key, std::string json);
Field Stack(std::string key, std::string trace);
Field Skip();

// Destination of encoded entries. Write receives one complete line.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
  virtual void Sync() {}
};

// Collects lines in memory; for tests.
class MemorySink : public Sink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  std::string Text() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

class Log {
 public:
  // A logger that writes nothing (its level is above every entry).
  Log();
  Log(std::shared_ptr<Sink> sink, Level level);

  void Debug(std::string_view msg, std::initializer_list<Field> fields = {}) const;
  void Info(std::string_view msg, std::initializer_list<Field> fields = {}) const;
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {}) const;
  void Error(std::string_view msg, std::initializer_list<Field> fields = {}) const;
  void Write(Level level, std::string_view msg, const std::vector<Field>& fields) const;

  // Info entry whose message is the printf-style filled format.
  void Printf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  // Does nothing.
  void Test(std::string_view text) const;

  // A child whose entries carry these fields before the call's own.
  [[nodiscard]] Log With(std::initializer_list<Field> fields) const;
  [[nodiscard]] Log With(const std::vector<Field>& fields) const;

  bool Enabled(Level level) const { return sink_ != nullptr && level >= level_; }
  Level level() const { return level_; }
  void Sync() const;

 private:
  std::shared_ptr<Sink> sink_;
  Level level_ = Level::kError;
  std::string context_;  // the With fields, already encoded as ,"k":v pairs
};

// Appends `text` as a JSON string literal (with quotes) to out. Bytes that
// are not valid UTF-8 become U+FFFD, so the result is always valid JSON.
void AppendJsonString(std::string& out, std::string_view text);
constexpr std::size_t JsonStringBound(std::size_t n) { return 6 * n + 2; }

namespace json_internal {

// Bytes that cannot be copied as they are: control characters, the quote,
// the backslash, and every byte of a multi-byte UTF-8 sequence (checked).
inline constexpr auto kNeedsCare = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}();

// Whether any of the 8 bytes at p needs care, tested on all of them at once.
// (May report a clean word as needing care, never the reverse.)
inline bool WordNeedsCare(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::uint64_t x;
  std::memcpy(&x, p, sizeof(x));
  const std::uint64_t quote = x ^ (kOnes * '"');
  const std::uint64_t backslash = x ^ (kOnes * '\\');
  const std::uint64_t below_space = x - kOnes * 0x20;
  const std::uint64_t zero_quote = quote - kOnes;
  const std::uint64_t zero_backslash = backslash - kOnes;
  return ((below_space & ~x) | (zero_quote & ~quote) | (zero_backslash & ~backslash) | x) & kHigh;
}

// End of the run of bytes from `from` on that can be copied unchanged.
inline std::size_t CleanRunEnd(std::string_view text, std::size_t from) {
  const std::size_t n = text.size();
  while (from + 8 <= n && !WordNeedsCare(text.data() + from)) from += 8;
  while (from < n && !kNeedsCare[static_cast<unsigned char>(text[from])]) ++from;
  return from;
}

// Copies the run of bytes that need no care from the start of text to p and
// returns its length. Texts of 8 bytes or more are checked and copied a word
// at a time (the last word overlapping the one before).
inline std::size_t CopyClean(char* p, std::string_view text) {
  const char* s = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  if (n >= 8) {
    for (; i + 8 <= n && !WordNeedsCare(s + i); i += 8) std::memcpy(p + i, s + i, 8);
    if (i == n) return n;
    if (i + 8 > n && !WordNeedsCare(s + n - 8)) {
      std::memcpy(p + n - 8, s + n - 8, 8);
      return n;
    }
  }
  if (n < 8) {
    // Short texts (most tag keys and values): copy every byte and test them
    // together; only a text that needs care looks for where.
    bool care = false;
    for (std::size_t k = 0; k < n; ++k) {
      p[k] = s[k];
      care |= kNeedsCare[static_cast<unsigned char>(s[k])];
    }
    if (!care) return n;
  }
  for (; i < n && !kNeedsCare[static_cast<unsigned char>(s[i])]; ++i) p[i] = s[i];
  return i;
}

// Writes text[i..] (which starts with a byte that needs care) and the
// closing quote.
char* WriteJsonStringRest(char* p, std::string_view text, std::size_t i);

}  // namespace json_internal

// The same into a raw buffer with room for JsonStringBound(text.size())
// bytes; returns the end of what was written. Inline for the common text
// that needs no escaping.
inline char* WriteJsonString(char* p, std::string_view text) {
  *p++ = '"';
  const std::size_t clean = json_internal::CopyClean(p, text);
  p += clean;
  if (clean < text.size()) return json_internal::WriteJsonStringRest(p, text, clean);
  *p++ = '"';
  return p;
}

// Builds the agent's logger: a rotating file dir + "/" + file (see RotatingFile),
// fanned out to standard output first when the published configuration has
// Log.Debug set. When dir or file is empty it says so once on standard error
// and writes the entries to standard error instead of a file. Also stores it
// as the process-wide Logger().
Log NewLogger(const std::string& dir, const std::string& file, const std::string& level);

// The process-wide logger; a logger that writes nothing until NewLogger or
// SetLogger runs.
Log Logger();
void SetLogger(const Log& log);

}  // namespace omra::log
