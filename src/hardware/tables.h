// Lookups that several boards share: PCI address normalisation, the
// controller model table, the drive manufacturer and series tables, the
// driver-name lookup, size texts and tool-path fallback.
//
// The pure functions are thread-safe. The functions that take a BoardContext
// run "lspci" through its runner.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "hardware/board.h"

namespace omra::hardware {

// Normalises a PCI address to domain:bus:device.function, e.g. "3b:00.0" ->
// "0000:3b:00.0". Text that does not split into three or four parts at "."
// and ":" is returned unchanged.
std::string pciAddressFormat(std::string_view address);

// One row of the controller model table.
struct RaidModelRow {
  std::string_view key;  // vendor:device:subvendor:subdevice
  std::string_view model;
};
// The 40-row controller model table.
const std::vector<RaidModelRow>& RaidModelTable();

// Model of the controller described by an "lspci -vn -s <addr>" output;
// "unknown" when the ids cannot be found on one line or are not in the table.
std::string RaidModelFromLspci(std::string_view lspci_vn_output);
// Runs "lspci -vn -s <normalised address>"; "unknown" when that fails.
std::string pci2RaidModel(const BoardContext& context, std::string_view address);

// Manufacturer / series word of a drive model; "unknown" when no row matches.
// "_" in the model reads as a blank; the last matching row decides.
std::string model2Manufacture(std::string_view model);
std::string model2Series(std::string_view model);

// The detail lines of one PCI device, as "lspci -v -s <addr>" prints them.
struct PciDeviceDetail {
  // Every matching line's two captures, in output order.
  std::vector<std::pair<std::string, std::string>> lines;
  // Key -> value; a later line with the same key wins.
  std::map<std::string, std::string, std::less<>> fields;
  // The value of "Kernel driver in use", or "".
  std::string DriverName() const;
};
PciDeviceDetail ParsePciDeviceDetail(std::string_view lspci_v_output);
// The driver-name lookup: runs "lspci -v -s <normalised address>". Fails when
// the command fails.
[[nodiscard]] absl::StatusOr<PciDeviceDetail> LookupPciDevice(const BoardContext& context,
                                                              std::string_view address);

// Bytes of a size text such as "1.091 TB" or "446.625GB": a decimal number,
// optional blanks, then one of the units B, K, KB, KIB, ... EIB (any case),
// each a power of 1024. Anything else, and sizes from 2^64 on, give 0.
std::uint64_t sizeFormatUint(std::string_view text);

// The tool to run: `path`, or `path` + ".bak" when `path` does not exist.
// With any_error, every failure to examine `path` (not only a missing file)
// selects the backup.
std::string ToolPathWithBackup(const std::string& path, bool any_error = false);

// `text` cut at every occurrence of any of `separators` (empty parts kept).
std::vector<std::string_view> SplitAny(std::string_view text, std::string_view separators);
// `text` without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view text);

// True when `text` is an optional sign followed by decimal digits only;
// stores the value in *value (out-of-range numbers are not whole numbers).
bool ParseWholeNumber(std::string_view text, std::int64_t* value);

}  // namespace omra::hardware
