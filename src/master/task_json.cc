#include "master/task_json.h"

#include <utility>

namespace omra::master {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Code points above ASCII that protobuf's JSON printer writes as \u escapes:
// C1 controls and the characters that change or hide how text is shown.
constexpr CodePointRange kEscapedRanges[] = {
    {0x80, 0x9F},     {0xAD, 0xAD},     {0x600, 0x603},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
    {0x17B4, 0x17B5}, {0x200B, 0x200F}, {0x2028, 0x202E},   {0x2060, 0x2064},   {0x206A, 0x206F},
    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

bool IsEscaped(char32_t cp) {
  for (const CodePointRange& r : kEscapedRanges) {
    if (cp >= r.first && cp <= r.last) return true;
  }
  return false;
}

void AppendUnicodeEscape(std::string& out, unsigned unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// Length of the well-formed UTF-8 sequence at the start of `text` and its code
// point; 0 when it does not start with one (bad lead byte, missing or bad
// continuation, overlong form, surrogate, beyond U+10FFFF).
std::size_t DecodeUtf8(std::string_view text, char32_t& cp) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length;
  char32_t min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, min = 0x80, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800, cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, min = 0x10000, cp = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == 0x7F) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    char32_t cp = 0;
    const std::size_t length = DecodeUtf8(text.substr(i), cp);
    if (length == 0) {  // not UTF-8: left out
      ++i;
      continue;
    }
    if (!IsEscaped(cp)) {
      out.append(text.substr(i, length));
    } else if (cp < 0x10000) {
      AppendUnicodeEscape(out, cp);
    } else {
      AppendUnicodeEscape(out, 0xD800 + ((cp - 0x10000) >> 10));
      AppendUnicodeEscape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
    i += length;
  }
  out += '"';
}

void JsonObjectWriter::Key(std::string_view key) {
  if (out_.size() > 1) out_ += ',';
  AppendJsonString(out_, key);
  out_ += ':';
}

JsonObjectWriter& JsonObjectWriter::String(std::string_view key, std::string_view value) {
  if (value.empty() && !print_defaults_) return *this;
  Key(key);
  AppendJsonString(out_, value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::Int64(std::string_view key, std::int64_t value) {
  if (value == 0 && !print_defaults_) return *this;
  Key(key);
  out_ += '"' + std::to_string(value) + '"';
  return *this;
}

JsonObjectWriter& JsonObjectWriter::Uint64(std::string_view key, std::uint64_t value) {
  if (value == 0 && !print_defaults_) return *this;
  Key(key);
  out_ += '"' + std::to_string(value) + '"';
  return *this;
}

JsonObjectWriter& JsonObjectWriter::Enum(std::string_view key, int value, std::string_view name) {
  if (value == 0 && !print_defaults_) return *this;
  Key(key);
  if (name.empty()) {
    out_ += std::to_string(value);
  } else {
    AppendJsonString(out_, name);
  }
  return *this;
}

std::string JsonObjectWriter::Finish() { return std::move(out_) + '}'; }

std::string ToJson(const kivoagentmaster::ProcessTask& task) {
  return JsonObjectWriter(true)
      .Uint64("ID", task.id())
      .String("Name", task.name())
      .Objects("Conditions", task.conditions(),
               [](const kivoagentmaster::ProcessCondition& c) {
                 return JsonObjectWriter(true)
                     .Enum("Mode", c.mode(), kivoagentmaster::ProcessTaskMode_Name(c.mode()))
                     .String("Keyword", c.keyword())
                     .String("Logic", c.logic())
                     .Finish();
               })
      .Finish();
}

std::string ToJson(const kivoagentmaster::PluginTask& task) {
  return JsonObjectWriter(true)
      .Uint64("ID", task.id())
      .String("Name", task.name())
      .String("MetricUuid", task.metricuuid())
      .Int64("Timeout", task.timeout())
      .Int64("Interval", task.interval())
      .String("MD5", task.md5())
      .String("DownloadURL", task.downloadurl())
      .Enum("Type", task.type(), kivoagentmaster::PluginType_Name(task.type()))
      .Finish();
}

}  // namespace omra::master
