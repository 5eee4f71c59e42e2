// The LSI HBA boards: LSI SAS host bus adapters (SAS2 and SAS3 generations,
// IR firmware included) read through sas2ircu / sas3ircu, whose output is
// plain text. Both boards share one loader and report every adapter with the
// controller type "lsi_hba".
//
// One load runs "lsscsi -H", the utility's "list", and per adapter its
// "display", the adapter's kernel driver ("lspci -v -s"), the SCSI devices of
// the adapter's host ("lsscsi <host>:*:*:* -t -g", to find each drive's block
// device by its SAS address) and, for IR volumes, "lsscsi". A failure of any
// of these but the volume listing ends the load and keeps the previous
// records. The new list is published whole; nothing in the tool output can
// throw out of a load.
//
// Thread-safety: LoadBasicInfo and LoadSmartInfo are called from one loading
// task; Collect may run concurrently from the emitting task.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "hardware/board.h"
#include "hardware/boards/records_board.h"
#include "hardware/records.h"
#include "metric/metric.h"

namespace omra::hardware {

// The three sections of a "display" output; nullopt when a section is absent.
struct IrcuSections {
  std::optional<std::string> controller;
  std::optional<std::string> physical_devices;
  std::optional<std::string> volumes;
};
// Finds the sections; fails when the pattern engine gives up.
[[nodiscard]] absl::StatusOr<IrcuSections> FindIrcuSections(std::string_view display_output);

// One adapter row of a "list" output: index and PCI address (without "h").
struct IrcuAdapter {
  std::string index;
  std::string pci_address;
};
// The adapter rows: the first row after each dashed rule that has exactly 7
// fields and a numeric index.
std::vector<IrcuAdapter> ParseIrcuAdapters(std::string_view list_output);

// The loader both HBA boards share.
class LsiHba : public RecordsBoard {
 public:
  explicit LsiHba(BoardContext context);

  void LoadBasicInfo() override;

  // One full load with the utility at `tool`; on success replaces the stored
  // controller list.
  void loadBasicInfo(const std::string& tool);

 protected:
  // The utility this board runs, chosen anew at every load.
  virtual std::string ToolPath() const = 0;
};

// sas2ircu: context.tools.sas2ircu, or that path + ".bak" when it does not exist.
class LsiSAS2 : public LsiHba {
 public:
  using LsiHba::LsiHba;

 protected:
  std::string ToolPath() const override;
};

// sas3ircu: context.tools.sas3ircu, or that path + ".bak" when it does not exist.
class LsiSAS3 : public LsiHba {
 public:
  using LsiHba::LsiHba;

 protected:
  std::string ToolPath() const override;
};

std::unique_ptr<BoardCollector> NewLsiSAS2(BoardContext context);
std::unique_ptr<BoardCollector> NewLsiSAS3(BoardContext context);

}  // namespace omra::hardware
