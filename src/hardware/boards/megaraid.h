// The MegaRAID boards: LsiRaid reads MegaRAID controllers with storcli,
// DellRaid with perccli (Dell's build of the same tool, same commands and
// output). Both share one loader and report every controller with the
// controller type "lsi_raid".
//
// One load runs, per controller the tool lists: the identity (/cN show J), the
// kernel driver (lspci -v -s), the battery or capacitor unit, the consistency
// check settings, the drives with one detail query each, the logical drives
// with consistency and detail queries (lsscsi when the detail names no block
// device) and the event log since the last reboot. Each drive is routed for
// SMART through a block device of its own controller. The new controller list
// is staged when the load completes and published whole by LoadSmartInfo,
// with its SMART data, so Collect never emits a list without it; a failing
// controller listing keeps the previous list (whose drives are read again). Every command runs through the context's runner under its
// time limit; nothing in the tool output can throw out of a load.
//
// Thread-safety: LoadBasicInfo and LoadSmartInfo are called from one loading
// task; Collect may run concurrently from the emitting task.
#pragma once

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "hardware/board.h"
#include "hardware/records.h"
#include "metric/metric.h"

namespace omra::hardware {

// The loader and board behaviour the two MegaRAID boards share; they differ
// only in the tool they run.
class MegaRaidBoard : public BoardCollector {
 public:
  // Diagnostic dumps of tool output ("bbuout:", "pdDetailInfo:", ...) go to
  // `diagnostics`, which must outlive the board.
  MegaRaidBoard(BoardContext context, std::ostream& diagnostics);

  std::vector<metric::MetricSample> Collect() override;
  void LoadBasicInfo() override;
  void LoadSmartInfo() override;

  // One full load with the tool at `tool`; on success replaces the stored
  // controller list.
  void loadBasicInfo(const std::string& tool);

  // The newest controller list, staged or published (for inspection); Collect
  // emits only the published one, which the SMART step completes.
  std::shared_ptr<const std::vector<Info>> infos() const { return lsi_.newest(); }
  bool prepare() const { return lsi_.prepare(); }

 protected:
  // The tool this board runs, chosen anew at every load.
  virtual std::string ToolPath() const = 0;
  const BoardContext& context() const { return lsi_.context(); }

 private:
  Lsi lsi_;
  std::ostream* diagnostics_;
};

// storcli: context.tools.storcli, or that path + ".bak" when it does not exist.
class LsiRaid : public MegaRaidBoard {
 public:
  explicit LsiRaid(BoardContext context, std::ostream& diagnostics = std::cout)
      : MegaRaidBoard(std::move(context), diagnostics) {}

 protected:
  std::string ToolPath() const override;
};

// perccli: context.tools.perccli, no fallback.
class DellRaid : public MegaRaidBoard {
 public:
  explicit DellRaid(BoardContext context, std::ostream& diagnostics = std::cout)
      : MegaRaidBoard(std::move(context), diagnostics) {}

 protected:
  std::string ToolPath() const override;
};

// The boards with their diagnostic dumps on standard output, or on
// `diagnostics` (which must outlive the board).
std::unique_ptr<BoardCollector> NewLsiRaid(BoardContext context);
std::unique_ptr<BoardCollector> NewDellRaid(BoardContext context);
std::unique_ptr<BoardCollector> NewLsiRaid(BoardContext context, std::ostream& diagnostics);
std::unique_ptr<BoardCollector> NewDellRaid(BoardContext context, std::ostream& diagnostics);

}  // namespace omra::hardware
