// Records that every hardware board fills and the emitter reads.
//
// A board builds a fresh std::vector<Info> per load and publishes it whole
// (see Lsi in board.h); the records themselves are plain values with no
// locking of their own. Field names keep the spelling of the product's data
// model because the PMC board renders them as JSON keys.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace omra::hardware {

// A value of the SMART record: text, truth value or number.
using SmartValue = std::variant<std::string, bool, double>;
// The SMART record of a drive. A key is absent when it was not read.
using SmartRecord = std::map<std::string, SmartValue, std::less<>>;

// Typed reads of a SMART record; nullopt when the key is absent or holds
// another kind of value.
std::optional<double> SmartNumber(const SmartRecord& smart, std::string_view key);
std::optional<std::string> SmartText(const SmartRecord& smart, std::string_view key);
std::optional<bool> SmartBool(const SmartRecord& smart, std::string_view key);

// Text form of a value that a tool gives either as a number or as a text
// (MegaRAID "DG"): a text unchanged, an integer in decimal, a floating-point
// number in its shortest form, true/false, and "" for null or containers.
std::string JsonText(const nlohmann::json& value);

// The descriptive detail of a physical drive.
struct PdInfo {
  std::string Did;       // pass-through device id (MegaRAID DID, PMC device number)
  nlohmann::json DG;     // drive group as the tool gives it (number or text); null when unknown
  std::string Model;
  std::string ModelName;
  std::string Manufacture;  // model2Manufacture word
  std::string Series;       // model2Series word
  std::string Firmware;
  std::string Temperature;  // degrees Celsius as text
  std::int64_t OtherErrCount = 0;
  std::int64_t PredictiveFailureCount = 0;
  std::string LastEvent;  // description of the last relevant controller event
  std::string ReportedChannelDevice;
  std::string WWN;
  std::string SASAddress;
  std::string PciAddress;
  std::string DriverName;
  std::string AvailSpare;
  std::string CriticalWarning;
  float LifeRemain = 0;  // percent, where the board computes it itself
  std::string MediaErrors;
  std::int64_t SeuCrcError = 0;
  std::int64_t SeuEccError = 0;
  std::string Array;
};

// A physical drive.
struct PD {
  std::string Location;  // where the drive sits, e.g. "252:3"
  std::string Type;      // "SSD", "HDD", ...
  std::string Protocol;  // "SAS", "SATA", ...
  std::string Stat;      // state as the tool prints it
  bool Health = false;
  PdInfo Info;
  SmartRecord Smart;
  std::string Disk;  // block device under /dev, when known
  std::uint64_t Size = 0;  // bytes
  std::string SN;          // serial number without "-"
  std::string Drivegroup;
};

// A logical drive.
struct VD {
  std::string Type;  // RAID level as the tool prints it
  std::string VID;
  std::string Disk;  // block device of the logical drive, when known
  std::string Stat;
  bool Health = false;
  std::map<std::string, nlohmann::json, std::less<>> Info;  // tool-specific details ("DG", "cc_progress", ...)
  std::uint64_t Size = 0;  // bytes
  std::string Cache;
  std::vector<::omra::hardware::PD> PD;  // copies of the member drives
};

// A controller as one board found it.
struct Info {
  std::string Type;    // controller type word, e.g. "lsi_raid"; tag "ctrl_type"
  std::string CtrlID;  // controller number or slot; tag "ctrl_id"
  // Controller properties: "tool_health", "stat", "backpower", "Cache Status",
  // "firmware", "pci_address", "model", "driver_name" and board-specific keys.
  std::map<std::string, std::string, std::less<>> Info;
  std::vector<::omra::hardware::PD> PD;
  std::vector<::omra::hardware::VD> VD;
};

// JSON renderings with the field names as keys (used for diagnostics output).
void to_json(nlohmann::json& out, const PdInfo& info);
void to_json(nlohmann::json& out, const PD& pd);
void to_json(nlohmann::json& out, const VD& vd);
void to_json(nlohmann::json& out, const Info& info);
nlohmann::json SmartToJson(const SmartRecord& smart);

}  // namespace omra::hardware
