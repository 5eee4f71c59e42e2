// The Consul HTTP API pieces the driver uses, as pure functions over text:
// the service registration body and the health query answer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "naming/registry.h"

namespace omra::naming::consul {

// Settings of the TCP check attached to every registration.
inline constexpr char kCheckTimeout[] = "5s";
inline constexpr char kCheckInterval[] = "10s";
inline constexpr char kDeregisterCriticalAfter[] = "30s";

// One check of a health entry.
struct Check {
  std::string CheckID;
  std::string Status;  // "passing", "warning", "critical", "maintenance"
};

// One entry of /v1/health/service/<name>: a service instance and its checks.
struct HealthEntry {
  std::string ID;
  std::string Service;
  std::string Address;
  std::int64_t Port = 0;
  std::map<std::string, std::string> Meta;
  std::vector<Check> Checks;
  // Why the instance cannot be used (its port is not an integer from 0 to
  // 65535); empty for a usable entry. Such entries are logged and skipped.
  std::string Unusable;
};

// Body of PUT /v1/agent/service/register: ID, name, address, port, metadata and
// a TCP check on the App's Address.
std::string RegistrationBody(const App& app);

// Parses the JSON array of health entries. A body that is not such an array is
// an error; unknown members are ignored and a null Meta or Checks is empty.
[[nodiscard]] absl::StatusOr<std::vector<HealthEntry>> ParseHealthEntries(std::string_view body);

// The aggregated status of the checks: "maintenance" when a maintenance check
// is present, else the worst of critical > warning > passing ("passing" for none).
// A check whose status is empty or unknown counts as critical: only a status
// that is exactly "passing" can make an instance pass.
std::string AggregatedStatus(const std::vector<Check>& checks);

}  // namespace omra::naming::consul
