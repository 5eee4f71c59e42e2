// The Shannon board: Shannon PCIe flash cards, block devices named df
// followed by letters (dfa, dfb, ...) whose driver publishes the card's
// health under /sys/block/<name>/shannon/. One controller record of type
// "shannon" with one drive per card.
//
// One load lists the device directory, reads each card's attributes and runs
// "lspci -v -s" for its kernel driver. Only an unreadable device directory
// keeps the previous records; a card whose lspci query fails is left out. A
// card whose PCI address attribute is empty or not an address is still
// reported, without a driver name.
//
// Thread-safety: as RecordsBoard.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "hardware/board.h"
#include "hardware/boards/records_board.h"

namespace omra::hardware {

class Shannon : public RecordsBoard {
 public:
  // `dev_dir` is where the card nodes are looked for; the attributes are
  // read under context.tools.sys_block.
  explicit Shannon(BoardContext context, std::string dev_dir = "/dev");
  void LoadBasicInfo() override;
  // LoadSmartInfo (RecordsBoard's) reads no SMART data for these drives; it
  // publishes the records of LoadBasicInfo.

  // One attribute of a card: the file <sys_block>/<name>/<attribute> with
  // surrounding white space removed, or "" when it cannot be read.
  std::string getBlockInfo(std::string_view name, std::string_view attribute) const;

 private:
  const std::string dev_dir_;
};

std::unique_ptr<BoardCollector> NewShannon(BoardContext context);

}  // namespace omra::hardware
