#include "metric/metric.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "absl/status/status.h"
#include "base/str_util.h"
#include "log/log.h"

namespace omra::metric {
namespace {

void AppendString(std::string& out, std::string_view text) { log::AppendJsonString(out, text); }

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, res.ptr);
}

// ---- encoding into a raw buffer ----------------------------------------------
//
// The hot path writes through a char pointer into a buffer sized beforehand
// by an upper bound, so no byte is checked against a capacity twice.

template <std::size_t N>
char* Put(char* p, const char (&literal)[N]) {
  std::memcpy(p, literal, N - 1);
  return p + N - 1;
}

char* PutInt(char* p, std::int64_t v) { return std::to_chars(p, p + 24, v).ptr; }

// Longest number text: sign, 17 digits, point, exponent (or up to 21 integer
// digits plus 6 leading fraction zeros in plain form).
constexpr std::size_t kNumberBound = 48;
constexpr std::size_t kSampleItemBound = 16 + 24 + 10 + kNumberBound;

char* PutNumber(char* p, double value) {
  const double abs = std::fabs(value);
  // Integral values below 2^53 are exact, so their shortest form is the
  // integer itself, and formatting an integer is several times faster.
  // (-0 keeps its sign through the general path.)
  if (abs < 9007199254740992.0 && value == std::trunc(value) &&
      !(value == 0 && std::signbit(value))) {
    return PutInt(p, static_cast<std::int64_t>(value));
  }
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    // Shortest digits in exponent form, written without leading zeros in the
    // exponent: 1e-07 becomes 1e-7, 1.5e+300 stays.
    char buf[kNumberBound];
    const auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
    const std::size_t len = static_cast<std::size_t>(res.ptr - buf);
    const char* e = static_cast<const char*>(std::memchr(buf, 'e', len));
    if (e == nullptr) {  // cannot happen for finite values; keep the text as is
      std::memcpy(p, buf, len);
      return p + len;
    }
    const std::size_t head = static_cast<std::size_t>(e + 2 - buf);  // mantissa, 'e', sign
    std::memcpy(p, buf, head);
    p += head;
    const char* digits = e + 2;
    while (digits + 1 < res.ptr && *digits == '0') ++digits;
    const std::size_t tail = static_cast<std::size_t>(res.ptr - digits);
    std::memcpy(p, digits, tail);
    return p + tail;
  }
  return std::to_chars(p, p + kNumberBound, value, std::chars_format::fixed).ptr;
}

bool IsEncodable(const MetricSample& sample) {
  for (const Sample& s : sample.Samples) {
    if (!std::isfinite(s.Value)) return false;
  }
  return true;
}

// A growing output buffer written through a raw cursor. Reserve(n) makes room
// for n more bytes; every write is preceded by a Reserve of its upper bound.
// One per thread is reused across batches; it only grows.
class Writer {
 public:
  void Reset() { p_ = buf_.get(); }
  char*& p() { return p_; }
  std::string_view Text() const {
    return std::string_view(buf_.get(), static_cast<std::size_t>(p_ - buf_.get()));
  }
  void Reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) >= n) return;
    const std::size_t used = static_cast<std::size_t>(p_ - buf_.get());
    const std::size_t cap =
        std::max(static_cast<std::size_t>(end_ - buf_.get()) * 2, used + n + 4096);
    auto bigger = std::make_unique<char[]>(cap);
    if (used > 0) std::memcpy(bigger.get(), buf_.get(), used);
    buf_ = std::move(bigger);
    p_ = buf_.get() + used;
    end_ = buf_.get() + cap;
  }

 private:
  std::unique_ptr<char[]> buf_;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

// Fixed text of a sample around its strings and numbers, with room to spare.
constexpr std::size_t kSampleFrameBound = 48;

void PutSample(Writer& w, const MetricSample& sample) {
  // The cursor lives in a local between reservations: stores through a char
  // pointer could alias the writer's own cursor and force reloads.
  w.Reserve(kSampleFrameBound + log::JsonStringBound(sample.Metric.size()) +
            log::JsonStringBound(sample.UUID.size()));
  char* p = w.p();
  p = Put(p, "{\"Metric\":");
  p = log::WriteJsonString(p, sample.Metric);
  p = Put(p, ",\"UUID\":");
  p = log::WriteJsonString(p, sample.UUID);
  p = Put(p, ",\"Tags\":{");
  bool first = true;
  for (const auto& [key, value] : sample.Tags) {
    w.p() = p;
    w.Reserve(log::JsonStringBound(key.size()) + log::JsonStringBound(value.size()) + 2 +
              kSampleFrameBound);
    p = w.p();
    if (!first) *p++ = ',';
    first = false;
    p = log::WriteJsonString(p, key);
    *p++ = ':';
    p = log::WriteJsonString(p, value);
  }
  w.p() = p;
  w.Reserve(kSampleFrameBound + sample.Samples.size() * kSampleItemBound);
  p = w.p();
  p = Put(p, "},\"Samples\":[");
  first = true;
  for (const Sample& s : sample.Samples) {
    if (!first) *p++ = ',';
    first = false;
    p = Put(p, "{\"Timestamp\":");
    p = PutInt(p, s.Timestamp);
    p = Put(p, ",\"Value\":");
    p = PutNumber(p, s.Value);
    *p++ = '}';
  }
  w.p() = Put(p, "]}");
}

Writer& ThreadWriter() {
  thread_local Writer writer;
  writer.Reset();
  return writer;
}

// prefix [ samples... ] suffix, leaving out samples that cannot be encoded.
std::string EncodeArray(std::string_view prefix, const std::vector<MetricSample>& samples,
                        std::string_view suffix, std::size_t* dropped) {
  Writer& w = ThreadWriter();
  w.Reserve(prefix.size() + 1);
  char*& p = w.p();
  std::memcpy(p, prefix.data(), prefix.size());
  p += prefix.size();
  *p++ = '[';
  std::size_t skipped = 0;
  bool first = true;
  for (const MetricSample& s : samples) {
    if (!IsEncodable(s)) {
      ++skipped;
      continue;
    }
    if (!first) {
      w.Reserve(1);
      *p++ = ',';
    }
    first = false;
    PutSample(w, s);
  }
  w.Reserve(suffix.size() + 1);
  *p++ = ']';
  std::memcpy(p, suffix.data(), suffix.size());
  p += suffix.size();
  if (dropped != nullptr) *dropped += skipped;
  return std::string(w.Text());
}

// ---- decoding --------------------------------------------------------------

using simdjson::dom::element;
using simdjson::dom::element_type;

// JSON member names are matched by exact name first, then without regard to
// case (a receiver may answer "code" for "Code").
bool KeyIs(std::string_view key, std::string_view name) {
  return key == name || omra::EqualsIgnoreCase(key, name);
}

absl::Status Bad(std::string_view where, std::string_view what) {
  return absl::InvalidArgumentError(omra::Cat(where, ": ", what));
}

absl::Status ReadText(element el, std::string_view where, std::string& out) {
  if (el.type() == element_type::NULL_VALUE) return absl::OkStatus();
  std::string_view text;
  if (el.get_string().get(text) != simdjson::SUCCESS) return Bad(where, "not a string");
  out.assign(text.data(), text.size());
  return absl::OkStatus();
}

absl::Status ReadInt64(element el, std::string_view where, std::int64_t& out) {
  switch (el.type()) {
    case element_type::NULL_VALUE:
      return absl::OkStatus();
    case element_type::INT64:
      out = el.get_int64().value_unsafe();
      return absl::OkStatus();
    case element_type::UINT64:
      return Bad(where, "integer out of range");
    case element_type::DOUBLE:
      return Bad(where, "not an integer");
    default:
      return Bad(where, "not a number");
  }
}

absl::Status ReadDouble(element el, std::string_view where, double& out) {
  switch (el.type()) {
    case element_type::NULL_VALUE:
      return absl::OkStatus();
    case element_type::INT64:
      out = static_cast<double>(el.get_int64().value_unsafe());
      return absl::OkStatus();
    case element_type::UINT64:
      out = static_cast<double>(el.get_uint64().value_unsafe());
      return absl::OkStatus();
    case element_type::DOUBLE:
      out = el.get_double().value_unsafe();
      return absl::OkStatus();
    default:
      return Bad(where, "not a number");
  }
}

absl::Status ReadSample(element el, std::string_view where, Sample& out) {
  simdjson::dom::object obj;
  if (el.get_object().get(obj) != simdjson::SUCCESS) return Bad(where, "not an object");
  for (auto field : obj) {
    if (KeyIs(field.key, "Timestamp")) {
      if (auto s = ReadInt64(field.value, omra::Cat(where, ".Timestamp"), out.Timestamp);
          !s.ok()) {
        return s;
      }
    } else if (KeyIs(field.key, "Value")) {
      if (auto s = ReadDouble(field.value, omra::Cat(where, ".Value"), out.Value); !s.ok()) {
        return s;
      }
    }
  }
  return absl::OkStatus();
}

absl::Status ReadMetricSample(element el, std::string_view where, MetricSample& out) {
  simdjson::dom::object obj;
  if (el.get_object().get(obj) != simdjson::SUCCESS) return Bad(where, "not an object");
  for (auto field : obj) {
    const std::string_view key = field.key;
    if (KeyIs(key, "Metric")) {
      if (auto s = ReadText(field.value, omra::Cat(where, ".Metric"), out.Metric); !s.ok()) {
        return s;
      }
    } else if (KeyIs(key, "UUID")) {
      if (auto s = ReadText(field.value, omra::Cat(where, ".UUID"), out.UUID); !s.ok()) {
        return s;
      }
    } else if (KeyIs(key, "Tags")) {
      if (field.value.type() == element_type::NULL_VALUE) continue;
      simdjson::dom::object tags;
      if (field.value.get_object().get(tags) != simdjson::SUCCESS) {
        return Bad(omra::Cat(where, ".Tags"), "not an object");
      }
      for (auto tag : tags) {
        std::string value;
        if (auto s = ReadText(tag.value, omra::Cat(where, ".Tags.", tag.key), value); !s.ok()) {
          return s;
        }
        out.Tags[std::string(tag.key)] = std::move(value);
      }
    } else if (KeyIs(key, "Samples")) {
      if (field.value.type() == element_type::NULL_VALUE) continue;
      simdjson::dom::array items;
      if (field.value.get_array().get(items) != simdjson::SUCCESS) {
        return Bad(omra::Cat(where, ".Samples"), "not an array");
      }
      out.Samples.clear();
      out.Samples.reserve(items.size());
      std::size_t i = 0;
      for (element item : items) {
        Sample sample;
        if (auto s = ReadSample(item, omra::Cat(where, ".Samples[", i, "]"), sample); !s.ok()) {
          return s;
        }
        out.Samples.push_back(sample);
        ++i;
      }
    }
  }
  return absl::OkStatus();
}

absl::Status ReadSampleArray(element el, std::string_view where,
                             std::vector<MetricSample>& out) {
  simdjson::dom::array items;
  if (el.get_array().get(items) != simdjson::SUCCESS) return Bad(where, "not a JSON array");
  out.reserve(items.size());
  std::size_t i = 0;
  for (element item : items) {
    MetricSample sample;
    if (auto s = ReadMetricSample(item, omra::Cat(where, "[", i, "]"), sample); !s.ok()) {
      return s;
    }
    out.push_back(std::move(sample));
    ++i;
  }
  return absl::OkStatus();
}

// True for the digits of an integer literal (sign excluded) that no 64-bit
// integer type holds: above 2^64 - 1, or below -2^63 when negative.
bool BeyondInt64(std::string_view digits, bool negative) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
  if (digits.size() != limit.size()) return digits.size() > limit.size();
  return digits > limit;
}

// The document with ".0" after every integer literal (outside strings) that
// does not fit a 64-bit integer, so that it reads as the double it stands for;
// nullopt when there is none. The writer produces such literals for integral
// values from 2^64 up to 1e21 and from -2^63 down to -1e21.
std::optional<std::string> WidenLargeIntegers(std::string_view json) {
  std::string out;
  bool changed = false;
  std::size_t copied = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    std::size_t end = i + (c == '-' ? 1 : 0);
    const std::size_t digits_begin = end;
    while (end < json.size() && json[end] >= '0' && json[end] <= '9') ++end;
    const bool integral = end == json.size() || (json[end] != '.' && json[end] != 'e' &&
                                                 json[end] != 'E');
    if (integral && end > digits_begin &&
        BeyondInt64(json.substr(digits_begin, end - digits_begin), c == '-')) {
      out.append(json.substr(copied, end - copied));
      out.append(".0");
      copied = end;
      changed = true;
    }
    // Skip the rest of the number (fraction and exponent digits included).
    while (end < json.size() && (json[end] == '.' || json[end] == 'e' || json[end] == 'E' ||
                                 json[end] == '+' || json[end] == '-' ||
                                 (json[end] >= '0' && json[end] <= '9'))) {
      ++end;
    }
    i = end - 1;
  }
  if (!changed) return std::nullopt;
  out.append(json.substr(copied));
  return out;
}

// Parses a whole document; the parser is reused per thread.
absl::StatusOr<element> Parse(std::string_view json, std::string_view what) {
  thread_local simdjson::dom::parser parser;
  thread_local std::string widened;
  element root;
  auto err = parser.parse(json.data(), json.size(), true).get(root);
  if (err == simdjson::NUMBER_ERROR) {
    // Integers beyond 64 bits; read them as doubles.
    if (std::optional<std::string> wider = WidenLargeIntegers(json)) {
      widened = *std::move(wider);
      err = parser.parse(widened.data(), widened.size(), true).get(root);
    }
  }
  if (err != simdjson::SUCCESS) {
    return absl::InvalidArgumentError(
        omra::Cat(what, ": invalid JSON: ", simdjson::error_message(err)));
  }
  return root;
}

}  // namespace

MetricSample NewMetric(std::string metric, std::string ip, double val, TagMap tags) {
  const auto now = std::chrono::system_clock::now();
  const std::int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  MetricSample m;
  m.Metric = std::move(metric);
  m.UUID = std::move(ip);
  m.Tags = std::move(tags);
  m.Samples.push_back(Sample{seconds, val});
  return m;
}

void AppendJsonNumber(std::string& out, double value) {
  char buf[kNumberBound];
  out.append(buf, PutNumber(buf, value));
}

void AppendMetricSampleJson(std::string& out, const MetricSample& sample) {
  Writer& w = ThreadWriter();
  PutSample(w, sample);
  out.append(w.Text());
}

std::string EncodeSamples(const std::vector<MetricSample>& samples, std::size_t* dropped) {
  return EncodeArray("", samples, "", dropped);
}

std::string EncodeReportRequest(const std::vector<MetricSample>& samples, std::size_t* dropped) {
  return EncodeArray("{\"MetricSamples\":", samples, "}", dropped);
}

absl::StatusOr<std::vector<MetricSample>> DecodeSamples(std::string_view json) {
  absl::StatusOr<element> root = Parse(json, "decode samples");
  if (!root.ok()) return root.status();
  std::vector<MetricSample> out;
  if (auto s = ReadSampleArray(*root, "decode samples", out); !s.ok()) return s;
  return out;
}

absl::StatusOr<MetricSamplesReportRequest> DecodeReportRequest(std::string_view json) {
  constexpr std::string_view kWhat = "decode report request";
  absl::StatusOr<element> root = Parse(json, kWhat);
  if (!root.ok()) return root.status();
  simdjson::dom::object obj;
  if (root->get_object().get(obj) != simdjson::SUCCESS) return Bad(kWhat, "not a JSON object");
  MetricSamplesReportRequest request;
  for (auto field : obj) {
    if (!KeyIs(field.key, "MetricSamples") || field.value.type() == element_type::NULL_VALUE) {
      continue;
    }
    request.MetricSamples.clear();
    if (auto s = ReadSampleArray(field.value, omra::Cat(kWhat, ": MetricSamples"),
                                 request.MetricSamples);
        !s.ok()) {
      return s;
    }
  }
  return request;
}

absl::StatusOr<MetricSamplesReportResponse> DecodeResponse(std::string_view json) {
  constexpr std::string_view kWhat = "decode response";
  absl::StatusOr<element> root = Parse(json, kWhat);
  if (!root.ok()) return root.status();
  simdjson::dom::object obj;
  if (root->get_object().get(obj) != simdjson::SUCCESS) return Bad(kWhat, "not a JSON object");
  MetricSamplesReportResponse response;
  for (auto field : obj) {
    if (!KeyIs(field.key, "Status")) continue;
    if (field.value.type() == element_type::NULL_VALUE) {
      response.Status.reset();
      continue;
    }
    simdjson::dom::object status_obj;
    if (field.value.get_object().get(status_obj) != simdjson::SUCCESS) {
      return Bad(omra::Cat(kWhat, ": Status"), "not an object");
    }
    ::omra::metric::Status status;
    for (auto member : status_obj) {
      const std::string_view key = member.key;
      const std::string where = omra::Cat(kWhat, ": Status.", key);
      if (KeyIs(key, "Code")) {
        std::int64_t code = 0;
        if (auto s = ReadInt64(member.value, where, code); !s.ok()) return s;
        if (code < std::numeric_limits<std::int32_t>::min() ||
            code > std::numeric_limits<std::int32_t>::max()) {
          return Bad(where, "integer out of range");
        }
        status.Code = static_cast<std::int32_t>(code);
      } else if (KeyIs(key, "Message")) {
        if (auto s = ReadText(member.value, where, status.Message); !s.ok()) return s;
      } else if (KeyIs(key, "WarnMessage")) {
        if (auto s = ReadText(member.value, where, status.WarnMessage); !s.ok()) return s;
      } else if (KeyIs(key, "InvalidMetrics")) {
        if (member.value.type() == element_type::NULL_VALUE) continue;
        simdjson::dom::array items;
        if (member.value.get_array().get(items) != simdjson::SUCCESS) {
          return Bad(where, "not an array");
        }
        status.InvalidMetrics.clear();
        for (element item : items) {
          std::string text;
          if (auto s = ReadText(item, where, text); !s.ok()) return s;
          status.InvalidMetrics.push_back(std::move(text));
        }
      }
    }
    response.Status = std::move(status);
  }
  return response;
}

std::string EncodeResponse(const MetricSamplesReportResponse& response) {
  std::string out = "{";
  if (response.Status.has_value()) {
    const auto& s = *response.Status;
    out += "\"Status\":{";
    bool first = true;
    const auto sep = [&] {
      if (!first) out.push_back(',');
      first = false;
    };
    if (s.Code != 0) {
      sep();
      out += "\"Code\":";
      AppendInt(out, s.Code);
    }
    if (!s.Message.empty()) {
      sep();
      out += "\"Message\":";
      AppendString(out, s.Message);
    }
    if (!s.WarnMessage.empty()) {
      sep();
      out += "\"WarnMessage\":";
      AppendString(out, s.WarnMessage);
    }
    if (!s.InvalidMetrics.empty()) {
      sep();
      out += "\"InvalidMetrics\":[";
      for (std::size_t i = 0; i < s.InvalidMetrics.size(); ++i) {
        if (i > 0) out.push_back(',');
        AppendString(out, s.InvalidMetrics[i]);
      }
      out.push_back(']');
    }
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

}  // namespace omra::metric
