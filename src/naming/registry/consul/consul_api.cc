#include "naming/registry/consul/consul_api.h"

#include <nlohmann/json.hpp>

namespace omra::naming::consul {

namespace {

using nlohmann::json;

// Reads an optional member; null and absent leave `out` unchanged.
template <typename T>
void Member(const json& object, const char* key, T& out) {
  auto it = object.find(key);
  if (it != object.end() && !it->is_null()) out = it->get<T>();
}

}  // namespace

std::string RegistrationBody(const App& app) {
  nlohmann::ordered_json body;
  body["ID"] = app.ID;
  body["Name"] = app.Name;
  body["Port"] = app.Port;
  body["Address"] = app.Host;
  body["Meta"] = app.Metadata;
  body["Check"] = {
      {"TCP", app.Address},
      {"Timeout", kCheckTimeout},
      {"Interval", kCheckInterval},
      {"DeregisterCriticalServiceAfter", kDeregisterCriticalAfter},
  };
  return body.dump();
}

absl::StatusOr<std::vector<HealthEntry>> ParseHealthEntries(std::string_view body) {
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return absl::InvalidArgumentError("health answer is not JSON");
  if (!doc.is_array()) return absl::InvalidArgumentError("health answer is not a list of entries");
  std::vector<HealthEntry> entries;
  entries.reserve(doc.size());
  try {
    for (const json& item : doc) {
      if (!item.is_object()) return absl::InvalidArgumentError("health entry is not an object");
      HealthEntry entry;
      if (auto svc = item.find("Service"); svc != item.end() && svc->is_object()) {
        Member(*svc, "ID", entry.ID);
        Member(*svc, "Service", entry.Service);
        Member(*svc, "Address", entry.Address);
        if (auto port = svc->find("Port"); port != svc->end() && !port->is_null()) {
          absl::StatusOr<std::int64_t> parsed = ParsePort(*port);
          if (parsed.ok()) {
            entry.Port = *parsed;
          } else {
            entry.Unusable = std::string(parsed.status().message());
          }
        }
        Member(*svc, "Meta", entry.Meta);
      }
      if (auto checks = item.find("Checks"); checks != item.end() && checks->is_array()) {
        for (const json& c : *checks) {
          Check check;
          Member(c, "CheckID", check.CheckID);
          Member(c, "Status", check.Status);
          entry.Checks.push_back(std::move(check));
        }
      }
      entries.push_back(std::move(entry));
    }
  } catch (const json::exception& e) {
    return absl::InvalidArgumentError(std::string("health entry has a value of the wrong type: ") +
                                      e.what());
  }
  return entries;
}

std::string AggregatedStatus(const std::vector<Check>& checks) {
  bool warning = false, critical = false;
  for (const Check& c : checks) {
    if (c.CheckID == "_node_maintenance" || c.CheckID.starts_with("_service_maintenance:") ||
        c.Status == "maintenance") {
      return "maintenance";
    }
    if (c.Status == "warning") {
      warning = true;
    } else if (c.Status != "passing") {
      critical = true;  // "critical", and any status Consul does not define
    }
  }
  if (critical) return "critical";
  if (warning) return "warning";
  return "passing";
}

}  // namespace omra::naming::consul
