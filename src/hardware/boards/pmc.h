// The PMC board: Adaptec/Microsemi (PMC-Sierra) RAID controllers, the
// H3C-branded PM8060 among them, read through arcconf, whose output is
// indented "key : value" text in blocks.
//
// One load runs "list" and, per controller, the adapter data, the kernel
// driver ("lspci -v -s"), the SCSI device list ("lsscsi"), the drive listing
// and the logical device listing. A failing "list" or logical device listing
// keeps the previous records; a controller whose adapter data, driver, SCSI
// list or drive listing cannot be read is left out of that load. Every
// logical device is reported, healthy or not. The loader and Collect write
// their diagnostic dumps ("pdpart:", "pmc metric data:", ...) to the given
// stream.
//
// Thread-safety: as RecordsBoard; the diagnostics stream is written from both
// tasks and must tolerate that (standard output does).
#pragma once

#include <iostream>
#include <memory>
#include <ostream>

#include "hardware/board.h"
#include "hardware/boards/records_board.h"

namespace omra::hardware {

class PMC : public RecordsBoard {
 public:
  // `diagnostics` must outlive the board.
  explicit PMC(BoardContext context, std::ostream& diagnostics = std::cout);

  std::vector<metric::MetricSample> Collect() override;
  void LoadBasicInfo() override;

 private:
  std::ostream* diagnostics_;
};

std::unique_ptr<BoardCollector> NewPMC(BoardContext context);
std::unique_ptr<BoardCollector> NewPMC(BoardContext context, std::ostream& diagnostics);

}  // namespace omra::hardware
