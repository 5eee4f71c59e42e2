// The NVMe board: one controller record of type "nvme" with one drive per
// NVMe PCI function, completed from the "nvme" tool (its list for identity
// and size, its smart log for wear and temperature).
//
// One load runs "lspci", "ls -l /sys/class/nvme/" (to tie PCI functions to
// controller names), "nvme list -o json", and per function "lspci -v -s" and
// "nvme smart-log <device> -o json". A failure of one of the first three, or
// a list that is not a JSON object, keeps the previous records.
//
// Thread-safety: as RecordsBoard.
#pragma once

#include <memory>

#include "hardware/board.h"
#include "hardware/boards/records_board.h"

namespace omra::hardware {

class NVME : public RecordsBoard {
 public:
  explicit NVME(BoardContext context);
  void LoadBasicInfo() override;
  // LoadSmartInfo (RecordsBoard's) reads no SMART data for these drives; it
  // publishes the records of LoadBasicInfo.
};

std::unique_ptr<BoardCollector> NewNVME(BoardContext context);

// True when `device_path` names a namespace of the controller `name`
// ("/dev/nvme1n1" of "nvme1", not "/dev/nvme10n1").
bool NamespaceOf(std::string_view device_path, std::string_view name);

}  // namespace omra::hardware
