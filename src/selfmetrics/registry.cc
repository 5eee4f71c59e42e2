#include "selfmetrics/registry.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace omra::selfmetrics {
namespace {

bool ValidName(std::string_view name, bool allow_colon) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                        (allow_colon && c == ':');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// HELP text escapes only backslash and line feed.
std::string EscapeHelp(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Registry& Registry::Default() {
  static Registry* registry = new Registry();  // never destroyed: used until exit
  return *registry;
}

std::string RenderLabels(const Labels& labels) {
  if (labels.empty()) return "";
  std::string out = "{";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    out += labels[i].first;
    out += "=\"";
    for (char c : labels[i].second) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '"') {
        out += "\\\"";
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out += c;
      }
    }
    out += '"';
  }
  out += '}';
  return out;
}

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Whole numbers within the exactly representable range print without a fraction.
  if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(value));
    return std::string(buf, res.ptr);
  }
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

absl::Status Registry::Add(Entry entry, const Labels& labels) {
  if (!ValidName(entry.name, true)) {
    return absl::InvalidArgumentError("invalid metric name \"" + entry.name + "\"");
  }
  for (const auto& [key, value] : labels) {
    if (!ValidName(key, false) || key.starts_with("__")) {
      return absl::InvalidArgumentError("invalid label name \"" + key + "\" of metric " +
                                        entry.name);
    }
  }
  for (std::size_t i = 0; i < labels.size(); ++i) {
    for (std::size_t j = i + 1; j < labels.size(); ++j) {
      if (labels[i].first == labels[j].first) {
        return absl::InvalidArgumentError("duplicate label name \"" + labels[i].first +
                                          "\" of metric " + entry.name);
      }
    }
  }
  entry.labels = RenderLabels(labels);
  std::lock_guard lock(mu_);
  // One name has one kind and one help text across its label sets.
  for (auto it = entries_.lower_bound({entry.name, ""});
       it != entries_.end() && it->first.first == entry.name; ++it) {
    if (it->second.kind != entry.kind) {
      return absl::AlreadyExistsError("metric " + entry.name +
                                      " is already registered with another type");
    }
  }
  auto key = std::make_pair(entry.name, entry.labels);
  if (entries_.contains(key)) {
    return absl::AlreadyExistsError("metric " + entry.name + entry.labels +
                                    " is already registered");
  }
  entries_.emplace(std::move(key), std::move(entry));
  return absl::OkStatus();
}

absl::StatusOr<std::shared_ptr<Counter>> Registry::NewCounter(const std::string& name,
                                                              const Labels& labels,
                                                              const std::string& help) {
  auto counter = std::make_shared<Counter>();
  absl::Status status = Add(Entry{name, "", Kind::kCounter, help, counter, nullptr, nullptr}, labels);
  if (!status.ok()) return status;
  return counter;
}

absl::StatusOr<std::shared_ptr<Gauge>> Registry::NewGauge(const std::string& name,
                                                          const Labels& labels,
                                                          const std::string& help) {
  auto gauge = std::make_shared<Gauge>();
  absl::Status status = Add(Entry{name, "", Kind::kGauge, help, nullptr, gauge, nullptr}, labels);
  if (!status.ok()) return status;
  return gauge;
}

absl::Status Registry::NewGaugeFunc(const std::string& name, const Labels& labels,
                                    std::function<double()> fn, const std::string& help) {
  if (!fn) return absl::InvalidArgumentError("gauge function of metric " + name + " is empty");
  return Add(Entry{name, "", Kind::kGauge, help, nullptr, nullptr, std::move(fn)}, labels);
}

bool Registry::Unregister(const std::string& name, const Labels& labels) {
  std::lock_guard lock(mu_);
  return entries_.erase({name, RenderLabels(labels)}) > 0;
}

double Registry::ValueOf(const Entry& entry) {
  if (entry.counter) return static_cast<double>(entry.counter->Value());
  if (entry.gauge) return entry.gauge->Value();
  return entry.fn();
}

std::optional<double> Registry::Value(const std::string& name, const Labels& labels) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find({name, RenderLabels(labels)});
  if (it == entries_.end()) return std::nullopt;
  return ValueOf(it->second);
}

std::string Registry::Render() const {
  std::string out;
  std::lock_guard lock(mu_);
  const std::string* current = nullptr;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const Entry& entry = it->second;
    if (current == nullptr || *current != entry.name) {
      current = &entry.name;
      // The help text of a name: the first one given for any of its label sets.
      for (auto h = it; h != entries_.end() && h->second.name == entry.name; ++h) {
        if (h->second.help.empty()) continue;
        out += "# HELP " + entry.name + " " + EscapeHelp(h->second.help) + "\n";
        break;
      }
      out += "# TYPE " + entry.name + (entry.kind == Kind::kCounter ? " counter\n" : " gauge\n");
    }
    out += entry.name;
    out += entry.labels;
    out += ' ';
    out += FormatValue(ValueOf(entry));
    out += '\n';
  }
  return out;
}

}  // namespace omra::selfmetrics
