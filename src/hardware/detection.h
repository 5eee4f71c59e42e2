// Controller detection from the PCI device list.
//
// Thread-safe as long as the context's runner is.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "hardware/board.h"
#include "log/log.h"

namespace omra::hardware {

// One detection result: the kind word and the lspci line it came from (empty
// for "nvme" and "shannon", which are judged on the whole output).
struct DetectedController {
  std::string kind;
  std::string line;
};

// Classifies an "lspci" output. `is_dell` is asked once per LSI RAID line
// (it runs "dmidecode -t1"); when it fails that line yields nothing.
// Kinds come in line order; "nvme" and then "shannon" are appended once each
// when the output names such a controller anywhere.
std::vector<DetectedController> ClassifyLspci(
    std::string_view lspci_output,
    const std::function<absl::StatusOr<bool>()>& is_dell);

// Runs "lspci" (and "dmidecode -t1" for LSI RAID lines) through the context's
// runner, logs failures through `logger`, writes "types [k1 k2 ...]" to `out`
// and returns the detected controllers. Fails when "lspci" fails.
[[nodiscard]] absl::StatusOr<std::vector<DetectedController>> DetectControllers(
    const log::Log& logger, const BoardContext& context, std::ostream& out);

// The kind words of DetectControllers.
[[nodiscard]] absl::StatusOr<std::vector<std::string>> GetTypes(const log::Log& logger,
                                                                const BoardContext& context,
                                                                std::ostream& out);

}  // namespace omra::hardware
