#include "hardware/detection.h"

#include <functional>

#include "hardware/tables.h"
#include "re2/re2.h"

namespace omra::hardware {

namespace {

bool Contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

}  // namespace

std::vector<DetectedController> ClassifyLspci(
    std::string_view lspci_output, const std::function<absl::StatusOr<bool>()>& is_dell) {
  static const RE2 sas3(R"(3\d{3})");
  static const RE2 sas2(R"(2\d{3})");
  std::vector<DetectedController> found;
  const auto add = [&](std::string kind, std::string_view line) {
    found.push_back({std::move(kind), std::string(line)});
  };
  for (std::string_view line : SplitAny(lspci_output, "\n")) {
    if (Contains(line, "RAID bus controller")) {
      if (Contains(line, "Adaptec")) {
        add("pmc", line);
      } else if (Contains(line, "Hewlett-Packard")) {
        add("hp", line);
      } else if (Contains(line, "LSI")) {
        absl::StatusOr<bool> dell = is_dell();
        if (dell.ok()) add(*dell ? "dell_raid" : "lsi_raid", line);
      } else if (!Contains(line, "Intel")) {
        add("unknown RAID controller", line);
      }
    }
    if (Contains(line, "Serial Attached SCSI controller:")) {
      if (Contains(line, "LSI")) {
        if (RE2::PartialMatch(line, sas3)) {
          add("lsi_sas3", line);
        } else if (RE2::PartialMatch(line, sas2)) {
          add("lsi_sas2", line);
        } else {
          add("unknown LSI SCSI controller", line);
        }
      } else if (Contains(line, "Adaptec")) {
        add("pmc", line);
      } else if (!Contains(line, "Intel") && !Contains(line, "Huawei")) {
        add("unknown SCSI controller", line);
      }
    }
  }
  if (Contains(lspci_output, "Non-Volatile memory controller")) add("nvme", "");
  if (Contains(lspci_output, "Mass storage controller")) add("shannon", "");
  return found;
}

absl::StatusOr<std::vector<DetectedController>> DetectControllers(const log::Log& logger,
                                                                  const BoardContext& context,
                                                                  std::ostream& out) {
  ExecResult lspci = context.Run(context.tools.lspci, {});
  if (!lspci.error.ok()) {
    logger.Error("cmd exec lspci failed", {log::Error(lspci.error)});
    return lspci.error;
  }
  const auto is_dell = [&]() -> absl::StatusOr<bool> {
    ExecResult dmi = context.Run(context.tools.dmidecode, {"-t1"});
    if (!dmi.error.ok()) {
      logger.Error("cmd exec dmidecode -t1 failed", {log::Error(dmi.error)});
      return dmi.error;
    }
    return Contains(dmi.output, "Dell");
  };
  std::vector<DetectedController> found = ClassifyLspci(lspci.output, is_dell);

  std::string line = "types [";
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i > 0) line += ' ';
    line += found[i].kind;
  }
  out << line << "]\n";
  out.flush();
  return found;
}

absl::StatusOr<std::vector<std::string>> GetTypes(const log::Log& logger,
                                                  const BoardContext& context, std::ostream& out) {
  absl::StatusOr<std::vector<DetectedController>> found = DetectControllers(logger, context, out);
  if (!found.ok()) return found.status();
  std::vector<std::string> kinds;
  kinds.reserve(found->size());
  for (DetectedController& controller : *found) kinds.push_back(std::move(controller.kind));
  return kinds;
}

}  // namespace omra::hardware
