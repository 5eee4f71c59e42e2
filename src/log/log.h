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

#include <cstdint>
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

// Builds the agent's logger: a rotating file dir + "/" + file (see RotatingFile),
// fanned out to standard output first when the published configuration has
// Log.Debug set. Also stores it as the process-wide Logger().
Log NewLogger(const std::string& dir, const std::string& file, const std::string& level);

// The process-wide logger; a logger that writes nothing until NewLogger or
// SetLogger runs.
Log Logger();
void SetLogger(const Log& log);

}  // namespace omra::log
