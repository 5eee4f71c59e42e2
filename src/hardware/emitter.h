// The common emitter: turns a board's controller records into metric samples.
//
// Pure: runs no tools, changes no record. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "hardware/records.h"
#include "metric/metric.h"

namespace omra::hardware {

// The board families, which differ in a few tags and optional samples.
enum class BoardStyle {
  kMegaRaid,  // LsiRaid, DellRaid
  kLsiHba,    // LsiSAS2, LsiSAS3
  kHp,
  kPmc,
  kNvme,
  kShannon,
};

// All samples of one board for the given controller records, in emission
// order. Every sample carries `ip` as UUID and the current Unix second.
std::vector<metric::MetricSample> EmitSamples(BoardStyle style, const std::string& ip,
                                              const std::vector<Info>& infos);

}  // namespace omra::hardware
