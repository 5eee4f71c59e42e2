// The part every plain-text board shares: the stored controller records (an
// Lsi), the common emitter for the board's family, and the SMART reader run
// over a copy of the records that is then published whole.
//
// Thread-safety: LoadBasicInfo and LoadSmartInfo are called from one loading
// task; Collect may run concurrently from the emitting task.
#pragma once

#include <memory>
#include <vector>

#include "hardware/board.h"
#include "hardware/emitter.h"
#include "hardware/records.h"
#include "metric/metric.h"

namespace omra::hardware {

class RecordsBoard : public BoardCollector {
 public:
  RecordsBoard(BoardContext context, BoardStyle style);

  // The family's samples from the stored records; none before a first load.
  std::vector<metric::MetricSample> Collect() override;
  // Completes the stored drives with SMART data (the shared reader skips the
  // "nvme" and "shannon" controllers).
  void LoadSmartInfo() override;

  // The current controller list (for inspection).
  std::shared_ptr<const std::vector<Info>> infos() const { return lsi_.infos(); }
  bool prepare() const { return lsi_.prepare(); }

 protected:
  const BoardContext& context() const { return lsi_.context(); }
  const log::Log& logger() const { return lsi_.logger(); }
  // Publishes a complete new list.
  void Publish(std::vector<Info> infos) { lsi_.SetInfos(std::move(infos)); }

 private:
  Lsi lsi_;
  const BoardStyle style_;
};

}  // namespace omra::hardware
