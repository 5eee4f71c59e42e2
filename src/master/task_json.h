// Messages of the agent-master protocol as JSON text, in protobuf's JSON
// mapping. The protocol code is generated for protobuf's lite runtime, which
// has no descriptors and so no JSON printer of its own; these functions print
// what that printer printed, byte for byte, for the messages the agent logs.
//
// Stateless; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kivoagentmaster/host.pb.h"

namespace omra::master {

// Builds one JSON object the way protobuf's JSON mapping prints a message:
// keys are the protocol's field names, 64-bit integers are JSON strings,
// enumeration values are their names (their numbers when they have none), and
// strings are escaped as protobuf escapes them. With `print_defaults`, fields
// holding their default value are printed too (repeated fields as []); without,
// they are left out.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(bool print_defaults) : print_defaults_(print_defaults) {}

  JsonObjectWriter& String(std::string_view key, std::string_view value);
  JsonObjectWriter& Int64(std::string_view key, std::int64_t value);
  JsonObjectWriter& Uint64(std::string_view key, std::uint64_t value);
  // `name` is the value's name in its enumeration, empty when it has none.
  JsonObjectWriter& Enum(std::string_view key, int value, std::string_view name);
  // A repeated message field: `render(item)` gives each element's JSON object.
  template <typename List, typename Render>
  JsonObjectWriter& Objects(std::string_view key, const List& items, Render render) {
    if (items.empty() && !print_defaults_) return *this;
    Key(key);
    out_ += '[';
    bool first = true;
    for (const auto& item : items) {
      if (!first) out_ += ',';
      first = false;
      out_ += render(item);
    }
    out_ += ']';
    return *this;
  }

  // The object's text; the writer is spent.
  std::string Finish();

 private:
  void Key(std::string_view key);

  const bool print_defaults_;
  std::string out_ = "{";
};

// Appends `text` as a JSON string literal, quotes included, escaped as
// protobuf's JSON printer escapes it: control characters, '"', '\\', '<', '>',
// DEL, C1 controls and the invisible formatting characters of Unicode become
// escapes (lower-case hex, surrogate pairs above U+FFFF); other characters are
// kept as UTF-8. Bytes that are not UTF-8 are left out.
void AppendJsonString(std::string& out, std::string_view text);

// Every field printed, defaults included: how the agent logs the tasks it
// received.
std::string ToJson(const kivoagentmaster::ProcessTask& task);
std::string ToJson(const kivoagentmaster::PluginTask& task);

// A JSON array of ToJson of each item.
template <typename List>
std::string ToJsonArray(const List& items) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    out += ToJson(item);
  }
  return out + "]";
}

}  // namespace omra::master
