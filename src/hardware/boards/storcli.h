// Parsers for the JSON documents of the MegaRAID command-line tool (storcli,
// and perccli, its Dell build with the same output).
//
// Every document is {"Controllers": [ {"Command Status": {...},
// "Response Data": {...}} ]}; only the first element of "Controllers" is read.
// Keys of these fixed records match without regard to letter case; the parts
// kept whole (drive detail, logical drive detail) are returned as JSON and
// their inner keys must be matched exactly by the caller. A missing member or
// a value of another kind reads as empty. A document that is not JSON, not an
// object, or has no object in "Controllers" is an error.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "hardware/boards/json_fields.h"

namespace omra::hardware::storcli {

// "Command Status" of a document.
struct CommandStatus {
  std::string status;         // "Success" when the command worked
  std::string first_err_msg;  // "ErrMsg" of the first "Detailed Status" entry
};

// One "System Overview" entry of "show J".
struct ControllerOverview {
  std::optional<std::int64_t> ctl;  // controller number; absent when not an integer
  std::string model;
  std::string hlth;
};

struct ControllerDetail {  // /cN show J
  std::string pci_address;
  std::string fw_version;
};

struct BbuResult {  // /cN/bbu show J
  CommandStatus status;
  std::string state;  // "State" of the first "BBU_Info" entry
  Json document;      // the whole document, for the diagnostic dump
};

struct DriveEntry {  // one "Drive Information" entry of /cN/eall/sall show J
  std::string eid_slt;
  std::optional<std::int64_t> did;
  std::string state;
  Json dg;  // number or text as printed
  std::string size;
  std::string intf;
  std::string med;
  std::string model;
};

struct VirtualDriveEntry {  // one "Virtual Dirves" entry of /cN/vall show J
  std::string dg_vd;
  std::string type;
  std::string state;
  std::string cache;
  std::string size;
};

struct VirtualDriveCc {  // first "Virtual Dirves" entry of /cN /vV show cc J
  Json progress;         // "Progress%"
  Json status;           // "Status"
  Json time_left;        // "Estimated Time Left"
};

[[nodiscard]] absl::StatusOr<std::vector<ControllerOverview>> ParseSystemOverview(
    std::string_view output);
[[nodiscard]] absl::StatusOr<ControllerDetail> ParseControllerDetail(std::string_view output);
[[nodiscard]] absl::StatusOr<BbuResult> ParseBbu(std::string_view output);
// "State" of the first "Cachevault_Info" entry.
[[nodiscard]] absl::StatusOr<std::string> ParseCachevaultState(std::string_view output);
// "Controller Properties" as "Ctrl_Prop" -> "Value" (later entries win).
[[nodiscard]] absl::StatusOr<std::map<std::string, std::string>> ParseCcProperties(
    std::string_view output);
[[nodiscard]] absl::StatusOr<std::vector<DriveEntry>> ParseDriveList(std::string_view output);
// The whole "Response Data" object of /cN/eE/sS show all J (an empty object
// when absent).
[[nodiscard]] absl::StatusOr<Json> ParseDriveDetail(std::string_view output);
[[nodiscard]] absl::StatusOr<std::vector<VirtualDriveEntry>> ParseVirtualDriveList(
    std::string_view output);
[[nodiscard]] absl::StatusOr<VirtualDriveCc> ParseVirtualDriveCc(std::string_view output);
// The "ResponseData" object of /cN /vV show all J (an empty object when absent).
[[nodiscard]] absl::StatusOr<Json> ParseVirtualDriveDetail(std::string_view output);

// Reads the text event log (/cN show events type=sincereboot): the output is
// cut into blocks at every "seqNum"; each block that mentions "to ONLINE",
// "Unexpected sense: PD" or "Command timeout" is read as "key: value" lines and
// filed under "<Enclosure Index>:<Slot Number>". Returns, per slot, the
// "Event Description" of the last such block, so a later "to ONLINE" replaces
// an earlier error.
std::map<std::string, std::string> LastSlotEvents(std::string_view output);

}  // namespace omra::hardware::storcli
