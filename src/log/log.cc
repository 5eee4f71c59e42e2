#include "log/log.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace omra::log {
namespace {

void AppendRfc3339Local(std::string& out) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  out.append(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof(buf), "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  out.append(buf);
}

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    // JSON has no literal for these; write them as strings.
    AppendJsonString(out, std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
    return;
  }
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, res.ptr);
}

void AppendField(std::string& out, const Field& f) {
  if (f.kind == Field::Kind::kSkip) return;
  out.push_back(',');
  AppendJsonString(out, f.key);
  out.push_back(':');
  switch (f.kind) {
    case Field::Kind::kString:
      AppendJsonString(out, f.str);
      break;
    case Field::Kind::kInt:
      out += std::to_string(f.i);
      break;
    case Field::Kind::kUint:
      out += std::to_string(f.u);
      break;
    case Field::Kind::kDouble:
      AppendDouble(out, f.d);
      break;
    case Field::Kind::kBool:
      out += f.b ? "true" : "false";
      break;
    case Field::Kind::kRawJson:
      out += f.str.empty() ? "null" : f.str;
      break;
    case Field::Kind::kSkip:
      break;
  }
}

std::mutex g_logger_mu;
Log g_logger;  // guarded by g_logger_mu

}  // namespace

Level ParseLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "debug") return Level::kDebug;
  if (lower == "warn") return Level::kWarn;
  if (lower == "error") return Level::kError;
  return Level::kInfo;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  return "info";
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there do not form one (overlong forms, surrogates and values above
// U+10FFFF are invalid).
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return (byte(i + k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    const unsigned char c1 = byte(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    const unsigned char c1 = byte(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

namespace {

char* Put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

}  // namespace

namespace json_internal {

char* WriteJsonStringRest(char* p, std::string_view text, std::size_t i) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t n = text.size();
  while (i < n) {
    // Copy the longest run that needs no escaping in one go.
    const std::size_t run = CleanRunEnd(text, i);
    p = Put(p, text.substr(i, run - i));
    i = run;
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t len = Utf8SequenceLength(text, i);
      if (len == 0) {
        p = Put(p, "\\ufffd");
        ++i;
      } else {
        p = Put(p, text.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        p = Put(p, "\\\"");
        break;
      case '\\':
        p = Put(p, "\\\\");
        break;
      case '\n':
        p = Put(p, "\\n");
        break;
      case '\r':
        p = Put(p, "\\r");
        break;
      case '\t':
        p = Put(p, "\\t");
        break;
      default:
        p = Put(p, "\\u00");
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 0xF];
    }
    ++i;
  }
  *p++ = '"';
  return p;
}

}  // namespace json_internal

void AppendJsonString(std::string& out, std::string_view text) {
  const std::size_t old = out.size();
  out.resize(old + JsonStringBound(text.size()));
  char* end = WriteJsonString(out.data() + old, text);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

Field String(std::string key, std::string_view value) {
  Field f;
  f.key = std::move(key);
  f.kind = Field::Kind::kString;
  f.str = std::string(value);
  return f;
}
Field Int(std::string key, std::int64_t value) {
  Field f;
  f.key = std::move(key);
  f.kind = Field::Kind::kInt;
  f.i = value;
  return f;
}
Field Uint(std::string key, std::uint64_t value) {
  Field f;
  f.key = std::move(key);
  f.kind = Field::Kind::kUint;
  f.u = value;
  return f;
}
Field Float(std::string key, double value) {
  Field f;
  f.key = std::move(key);
  f.kind = Field::Kind::kDouble;
  f.d = value;
  return f;
}
Field Bool(std::string key, bool value) {
  Field f;
  f.key = std::move(key);
  f.kind = Field::Kind::kBool;
  f.b = value;
  return f;
}
Field Seconds(std::string key, double seconds) { return Float(std::move(key), seconds); }
Field Error(const absl::Status& status) { const auto m = status.message();
  return String("error", std::string_view(m.data(), m.size())); }
Field Error(std::string_view message) { return String("error", message); }
Field Any(std::string key, std::string json) {
  Field f;
  f.key = std::move(key);
  f.kind = Field::Kind::kRawJson;
  f.str = std::move(json);
  return f;
}
Field Stack(std::string key, std::string trace) { return String(std::move(key), trace); }
Field Skip() { return Field{}; }

void MemorySink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}
std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}
std::string MemorySink::Text() const {
  std::lock_guard lock(mu_);
  std::string all;
  for (const auto& l : lines_) all += l;
  return all;
}
void MemorySink::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

Log::Log() = default;
Log::Log(std::shared_ptr<Sink> sink, Level level) : sink_(std::move(sink)), level_(level) {}

void Log::Write(Level level, std::string_view msg, const std::vector<Field>& fields) const {
  if (!Enabled(level)) return;
  std::string line;
  line.reserve(128 + context_.size());
  line += "{\"level\":\"";
  line += LevelName(level);
  line += "\",\"ts\":\"";
  AppendRfc3339Local(line);
  line += "\",\"msg\":";
  AppendJsonString(line, msg);
  line += context_;
  for (const auto& f : fields) AppendField(line, f);
  line += "}\n";
  sink_->Write(line);
}

void Log::Debug(std::string_view msg, std::initializer_list<Field> fields) const {
  if (Enabled(Level::kDebug)) Write(Level::kDebug, msg, fields);
}
void Log::Info(std::string_view msg, std::initializer_list<Field> fields) const {
  if (Enabled(Level::kInfo)) Write(Level::kInfo, msg, fields);
}
void Log::Warn(std::string_view msg, std::initializer_list<Field> fields) const {
  if (Enabled(Level::kWarn)) Write(Level::kWarn, msg, fields);
}
void Log::Error(std::string_view msg, std::initializer_list<Field> fields) const {
  if (Enabled(Level::kError)) Write(Level::kError, msg, fields);
}

void Log::Printf(const char* format, ...) const {
  if (!Enabled(Level::kInfo)) return;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string msg(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(msg.data(), msg.size() + 1, format, args);
  va_end(args);
  Write(Level::kInfo, msg, {});
}

void Log::Test(std::string_view) const {}

Log Log::With(std::initializer_list<Field> fields) const {
  return With(std::vector<Field>(fields));
}

Log Log::With(const std::vector<Field>& fields) const {
  Log child = *this;
  for (const auto& f : fields) AppendField(child.context_, f);
  return child;
}

void Log::Sync() const {
  if (sink_) sink_->Sync();
}

Log Logger() {
  std::lock_guard lock(g_logger_mu);
  return g_logger;
}

void SetLogger(const Log& log) {
  std::lock_guard lock(g_logger_mu);
  g_logger = log;
}

}  // namespace omra::log
