// The HP board: HP Smart Array (RAID mode) and Smart HBA controllers read
// through ssacli, whose output is indented "key: value" text.
//
// One load runs "ctrl all show" and, per controller slot, the controller
// detail, the kernel driver ("lspci -v -s"), the drive listing with one detail
// query per drive, and the logical drive listing with one detail query per
// logical drive. A failing "ctrl all show" keeps the previous records; a
// controller whose detail, driver, drive listing or logical drive listing
// cannot be read is left out of that load. The new list is published whole.
//
// Thread-safety: as RecordsBoard.
#pragma once

#include <memory>
#include <string>

#include "hardware/board.h"
#include "hardware/boards/records_board.h"

namespace omra::hardware {

class HP : public RecordsBoard {
 public:
  explicit HP(BoardContext context);
  void LoadBasicInfo() override;
};

std::unique_ptr<BoardCollector> NewHP(BoardContext context);

}  // namespace omra::hardware
