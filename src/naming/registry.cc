#include "naming/registry.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace omra::naming {

App NewApp(const std::string& name, const std::string& host, std::int64_t port,
           std::map<std::string, std::string> metadata) {
  App app;
  app.ID = name + ":" + host + ":" + std::to_string(port);
  app.Name = name;
  app.Host = host;
  app.Port = port;
  app.Address = host + ":" + std::to_string(port);
  app.Metadata = std::move(metadata);
  return app;
}

std::string App::String() const {
  // Members in field order; empty or zero values are left out.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!ID.empty()) j["id"] = ID;
  if (!Name.empty()) j["name"] = Name;
  if (!Host.empty()) j["host"] = Host;
  if (Port != 0) j["port"] = Port;
  if (!Address.empty()) j["address"] = Address;
  if (!Metadata.empty()) j["metadata"] = Metadata;
  return j.dump();
}

absl::StatusOr<std::int64_t> ParsePort(const nlohmann::json& value) {
  // Only a whole number in range: 80.5, -1 or 1e300 name no port, and
  // converting them would silently pick another one (or be undefined).
  if (value.is_number_unsigned()) {
    const auto port = value.get<std::uint64_t>();
    if (port <= 65535) return static_cast<std::int64_t>(port);
  } else if (value.is_number_integer()) {
    const auto port = value.get<std::int64_t>();
    if (port >= 0 && port <= 65535) return port;
  }
  return absl::InvalidArgumentError("app port " + value.dump() +
                                    " is not an integer from 0 to 65535");
}

absl::StatusOr<App> ParseApp(std::string_view json) {
  nlohmann::json j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    return absl::InvalidArgumentError("app is not a JSON object");
  }
  App app;
  try {
    if (auto it = j.find("id"); it != j.end() && !it->is_null()) app.ID = it->get<std::string>();
    if (auto it = j.find("name"); it != j.end() && !it->is_null())
      app.Name = it->get<std::string>();
    if (auto it = j.find("host"); it != j.end() && !it->is_null())
      app.Host = it->get<std::string>();
    if (auto it = j.find("port"); it != j.end() && !it->is_null()) {
      absl::StatusOr<std::int64_t> port = ParsePort(*it);
      if (!port.ok()) return port.status();
      app.Port = *port;
    }
    if (auto it = j.find("address"); it != j.end() && !it->is_null()) {
      app.Address = it->get<std::string>();
    }
    if (auto it = j.find("metadata"); it != j.end() && !it->is_null()) {
      app.Metadata = it->get<std::map<std::string, std::string>>();
    }
  } catch (const nlohmann::json::exception& e) {
    return absl::InvalidArgumentError(std::string("app has a value of the wrong type: ") +
                                      e.what());
  }
  return app;
}

std::chrono::milliseconds RetryDelay(int failures, std::chrono::milliseconds base,
                                     std::chrono::milliseconds max) {
  std::chrono::milliseconds delay = base;
  for (int i = 1; i < failures && delay < max; ++i) delay *= 2;
  return std::min(delay, max);
}

}  // namespace omra::naming
