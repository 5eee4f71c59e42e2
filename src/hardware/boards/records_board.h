// The part every plain-text board shares: the stored controller records (an
// Lsi), the common emitter for the board's family, and the SMART reader run
// over the records of the basic load, which are then published whole: once
// per cycle, with their SMART data (boards without SMART data too, the reader
// skipping "nvme" and "shannon" controllers).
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
  // Completes the staged drives with SMART data (the shared reader skips the
  // "nvme" and "shannon" controllers) and publishes them.
  void LoadSmartInfo() override;

  // The newest controller list, staged or published (for inspection); Collect
  // emits the published one.
  std::shared_ptr<const std::vector<Info>> infos() const { return lsi_.newest(); }
  bool prepare() const { return lsi_.prepare(); }

 protected:
  const BoardContext& context() const { return lsi_.context(); }
  const log::Log& logger() const { return lsi_.logger(); }
  // Hands over a complete new list; LoadSmartInfo publishes it.
  void Publish(std::vector<Info> infos) { lsi_.Stage(std::move(infos)); }

 private:
  Lsi lsi_;
  const BoardStyle style_;
};

}  // namespace omra::hardware
