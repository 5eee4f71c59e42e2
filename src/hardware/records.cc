#include "hardware/records.h"

#include <charconv>

namespace omra::hardware {

namespace {

const SmartValue* Find(const SmartRecord& smart, std::string_view key) {
  auto it = smart.find(key);
  return it == smart.end() ? nullptr : &it->second;
}

}  // namespace

std::optional<double> SmartNumber(const SmartRecord& smart, std::string_view key) {
  const SmartValue* v = Find(smart, key);
  if (v == nullptr || !std::holds_alternative<double>(*v)) return std::nullopt;
  return std::get<double>(*v);
}

std::optional<std::string> SmartText(const SmartRecord& smart, std::string_view key) {
  const SmartValue* v = Find(smart, key);
  if (v == nullptr || !std::holds_alternative<std::string>(*v)) return std::nullopt;
  return std::get<std::string>(*v);
}

std::optional<bool> SmartBool(const SmartRecord& smart, std::string_view key) {
  const SmartValue* v = Find(smart, key);
  if (v == nullptr || !std::holds_alternative<bool>(*v)) return std::nullopt;
  return std::get<bool>(*v);
}

std::string JsonText(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: {
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.get<double>());
      return ec == std::errc() ? std::string(buf, end) : std::string();
    }
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    default:
      return "";
  }
}

nlohmann::json SmartToJson(const SmartRecord& smart) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : smart) {
    std::visit([&](const auto& v) { out[key] = v; }, value);
  }
  return out;
}

void to_json(nlohmann::json& out, const PdInfo& i) {
  out = nlohmann::json{
      {"Did", i.Did},
      {"DG", i.DG},
      {"Model", i.Model},
      {"ModelName", i.ModelName},
      {"Manufacture", i.Manufacture},
      {"Series", i.Series},
      {"Firmware", i.Firmware},
      {"Temperature", i.Temperature},
      {"OtherErrCount", i.OtherErrCount},
      {"PredictiveFailureCount", i.PredictiveFailureCount},
      {"LastEvent", i.LastEvent},
      {"ReportedChannelDevice", i.ReportedChannelDevice},
      {"WWN", i.WWN},
      {"SASAddress", i.SASAddress},
      {"PciAddress", i.PciAddress},
      {"DriverName", i.DriverName},
      {"AvailSpare", i.AvailSpare},
      {"CriticalWarning", i.CriticalWarning},
      {"LifeRemain", i.LifeRemain},
      {"MediaErrors", i.MediaErrors},
      {"SeuCrcError", i.SeuCrcError},
      {"SeuEccError", i.SeuEccError},
      {"Array", i.Array},
  };
}

void to_json(nlohmann::json& out, const PD& pd) {
  out = nlohmann::json{
      {"Location", pd.Location}, {"Type", pd.Type}, {"Protocol", pd.Protocol},
      {"Stat", pd.Stat},         {"Health", pd.Health}, {"Info", pd.Info},
      {"Smart", SmartToJson(pd.Smart)}, {"Disk", pd.Disk}, {"Size", pd.Size},
      {"SN", pd.SN},             {"Drivegroup", pd.Drivegroup},
  };
}

void to_json(nlohmann::json& out, const VD& vd) {
  nlohmann::json info = nlohmann::json::object();
  for (const auto& [key, value] : vd.Info) info[key] = value;
  out = nlohmann::json{
      {"Type", vd.Type}, {"VID", vd.VID},   {"Disk", vd.Disk},   {"Stat", vd.Stat},
      {"Health", vd.Health}, {"Info", info}, {"Size", vd.Size}, {"Cache", vd.Cache},
      {"PD", vd.PD},
  };
}

void to_json(nlohmann::json& out, const Info& info) {
  nlohmann::json props = nlohmann::json::object();
  for (const auto& [key, value] : info.Info) props[key] = value;
  out = nlohmann::json{
      {"Type", info.Type}, {"CtrlID", info.CtrlID}, {"Info", props},
      {"PD", info.PD},     {"VD", info.VD},
  };
}

}  // namespace omra::hardware
