#include "hardware/boards/records_board.h"

#include <utility>

#include "hardware/smart/smart.h"

namespace omra::hardware {

RecordsBoard::RecordsBoard(BoardContext context, BoardStyle style)
    : lsi_(std::move(context)), style_(style) {}

std::vector<metric::MetricSample> RecordsBoard::Collect() {
  std::shared_ptr<const std::vector<Info>> infos = lsi_.infos();
  if (infos->empty()) return {};
  return EmitSamples(style_, lsi_.ip(), *infos);
}

void RecordsBoard::LoadSmartInfo() {
  lsi_.CompleteAndPublish(
      [this](std::vector<Info>& infos) { hardware::LoadSmartInfo(context(), infos); });
}

}  // namespace omra::hardware
