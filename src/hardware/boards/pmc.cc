#include "hardware/boards/pmc.h"

#include <optional>
#include <utility>
#include <vector>

#include "hardware/boards/backtracking_pattern.h"
#include "hardware/boards/text_rules.h"
#include "hardware/tables.h"
#include "nlohmann/json.hpp"
#include "re2/re2.h"

namespace omra::hardware {
namespace {

std::string Dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json MapJson(const KeyValues& values) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : values) out[key] = value;
  return out;
}

// The value of `key` when the key is present.
std::optional<std::string> Present(const KeyValues& values, std::string_view key) {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

// The SCSI device list: block device by the line's third field (the name
// lsscsi shows for a logical device).
KeyValues ScsiDisks(std::string_view lsscsi_output) {
  static const RE2 wide_gap(R"(\s{2,})");
  KeyValues disks;
  for (std::string_view line : SplitAt(lsscsi_output, "\n")) {
    if (!Contains(line, "/dev")) continue;
    std::vector<std::string_view> fields = SplitAtPattern(line, wide_gap);
    if (fields.size() < 3) continue;
    disks[std::string(fields[2])] = std::string(TrimSpace(fields.back()));
  }
  return disks;
}

PD DriveRecord(const KeyValues& v) {
  static const RE2 location_re(R"(Enclosure\s([\s\w]+),\sSlot\s(\d+).*)");
  static const RE2 device_re(R"(\d+,(\d+).*)");
  PD pd;
  const std::string reported = ValueOf(v, "Reported Location");
  std::string enclosure;
  std::string slot;
  pd.Location = RE2::PartialMatch(reported, location_re, &enclosure, &slot) ? enclosure + ":" + slot
                                                                            : reported;
  pd.Type = ValueOf(v, "SSD") == "Yes" ? "SSD" : "HDD";
  pd.Protocol = "SATA";
  pd.Stat = ValueOf(v, "State");
  pd.Health = pd.Stat == "Ready" || pd.Stat == "Online" || pd.Stat == "optimal";
  pd.Info.ReportedChannelDevice = ValueOf(v, "Reported Channel,Device(T:L)");
  std::string did;
  if (RE2::PartialMatch(pd.Info.ReportedChannelDevice, device_re, &did)) pd.Info.Did = did;
  pd.Info.Model = ValueOf(v, "Model");
  pd.Info.Firmware = ValueOf(v, "Firmware");
  pd.Info.Manufacture = model2Manufacture(pd.Info.Model);
  pd.Info.Series = model2Series(pd.Info.Model);
  pd.Info.Temperature =
      Present(v, "Temperature").value_or(Present(v, "Current Temperature").value_or("None"));
  pd.SN = Present(v, "Serial Number").value_or("None");
  if (std::optional<std::string> disk = Present(v, "Disk Name"); disk && IsDevicePath(*disk)) {
    pd.Disk = *disk;
  }
  pd.Size = sizeFormatUint(ValueOf(v, "Total Size"));
  return pd;
}

// The member lines of a logical device: everything after the dashed rule
// that follows its "... Device ... information" heading.
const absl::StatusOr<BacktrackingPattern>& MemberSectionPattern() {
  static const absl::StatusOr<BacktrackingPattern> pattern = BacktrackingPattern::Compile(
      R"(\s+ .*Device.*information \n
         \s* -{2,} \n
         (.*))",
      BacktrackingPattern::kDotAll | BacktrackingPattern::kExtended);
  return pattern;
}

// Loads one controller; nullopt when it is left out of this load. A failing
// logical device listing ends the whole load (ld_failed).
class ControllerLoad {
 public:
  ControllerLoad(const BoardContext& context, const log::Log& logger, std::ostream& out,
                 std::string number)
      : context_(context),
        logger_(logger),
        out_(out),
        arcconf_(context.tools.arcconf),
        c_(std::move(number)) {
    info_.Type = "pmc";
    info_.CtrlID = c_;
  }

  bool ld_failed() const { return ld_failed_; }

  std::optional<Info> Run() {
    if (!AdapterData() || !Driver() || !ScsiDevices() || !Drives()) return std::nullopt;
    if (!LogicalDevices()) {
      ld_failed_ = true;
      return std::nullopt;
    }
    return std::move(info_);
  }

 private:
  bool AdapterData() {
    ExecResult r = context_.Run(arcconf_, {"getconfig", c_, "ad"});
    if (!r.error.ok()) {
      logger_.Error("cmd exec : %s getconfig %s", {log::Error(r.error)});
      return false;
    }
    adapter_ = ColonLines(r.output);
    auto& p = info_.Info;
    p["tool_health"] = "true";
    const std::string status = ValueOf(adapter_, "Controller Status");
    p["stat"] = status == "Optimal" ? "OK" : status;
    std::string address = Present(adapter_, "PCI Address (Domain:Bus:Device:Function)")
                              .value_or(ValueOf(adapter_, "PCI Address (Bus:Device:Function)"));
    p["pci_address"] = address.empty() ? address : pciAddressFormat(address);
    p["temperature"] = ValueOf(adapter_, "Temperature");
    p["Controller Model"] = ValueOf(adapter_, "Controller Model");
    p["firmware"] = ValueOf(adapter_, "Firmware");
    p["driver"] = ValueOf(adapter_, "Driver");
    p["model"] = Contains(p["Controller Model"], "PM8060")
                     ? "H3C/PMC8060"
                     : pci2RaidModel(context_, p["pci_address"]);
    return true;
  }

  bool Driver() {
    const std::string& address = info_.Info["pci_address"];
    if (address.empty()) {
      info_.Info["driver_name"] = "aacraid";
      return true;
    }
    absl::StatusOr<PciDeviceDetail> device = LookupPciDevice(context_, address);
    if (!device.ok()) {
      logger_.Error("cmd exec : %s -v -s %s", {log::Error(device.status())});
      return false;
    }
    info_.Info["driver_name"] = device->DriverName();
    return true;
  }

  bool ScsiDevices() {
    ExecResult r = context_.Run(context_.tools.lsscsi, {});
    if (!r.error.ok()) {
      logger_.Error("cmd exec : %s", {log::Error(r.error)});
      return false;
    }
    scsi_disks_ = ScsiDisks(r.output);
    BackupPower();
    return true;
  }

  void BackupPower() {
    auto& p = info_.Info;
    p["backpower"] = "N/A";
    if (std::optional<std::string> supercap = Present(adapter_, "Supercap Status")) {
      p["Supercap Status"] = *supercap;
      p["backpower"] = *supercap == "Ready" ? "OK" : "Oops";
    } else if (std::optional<std::string> backup = Present(adapter_, "Backup Power Status")) {
      p["Backup Power Status"] = *backup;
      p["backpower"] = *backup == "Ok" ? "OK" : "Oops";
    }
    if (std::optional<std::string> cache = Present(adapter_, "Cache Status")) {
      p["Cache Status"] = *cache;
    }
    p["cc"] = ValueOf(adapter_, "Background consistency check");
    p["cc period"] = ValueOf(adapter_, "Background consistency check period");
  }

  bool Drives() {
    ExecResult r = context_.Run(arcconf_, {"getconfig", c_, "pd"});
    if (!r.error.ok()) {
      logger_.Error("cmd exec : %s getconfig %s pd", {log::Error(r.error)});
      return false;
    }
    for (std::string_view block : SplitAt(r.output, "\n\n")) {
      out_ << "pdpart:\n" << block << "\n";
      if (!Contains(block, "Device #") ||
          Contains(block, "Device is an Enclosure Services Device")) {
        continue;
      }
      const KeyValues v = ColonLines(block);
      out_ << "pmc pdData " << Dump(MapJson(v)) << "\n";
      PD pd = DriveRecord(v);
      out_ << "pd map content: " << Dump(nlohmann::json(pd)) << "\n";
      info_.PD.push_back(std::move(pd));
    }
    return true;
  }

  bool LogicalDevices() {
    ExecResult r = context_.Run(arcconf_, {"getconfig", c_, "ld"});
    if (!r.error.ok()) {
      logger_.Error("cmd exec : %s getconfig %s ld", {log::Error(r.error)});
      return false;
    }
    static const RE2 heading(R"(\nLogical\sDevice\snumber)");
    for (std::string_view part : SplitAtPattern(r.output, heading)) {
      if (!Contains(part, "Logical Device name")) continue;
      VD vd = LogicalDevice(ColonLines(part));
      Members(part, vd);
      out_ << "pmc vd map content: " << Dump(nlohmann::json(vd)) << "\n";
      info_.VD.push_back(std::move(vd));
    }
    return true;
  }

  VD LogicalDevice(const KeyValues& v) {
    VD vd;
    const std::string name = ValueOf(v, "Logical Device name");
    vd.VID = Present(v, "Array").value_or(name);
    vd.Type = ValueOf(v, "RAID level");
    vd.Stat = ValueOf(v, "Status of Logical Device");
    vd.Health = vd.Stat == "Online" || vd.Stat == "Optimal" || vd.Stat == "optimal";
    for (const char* key : {"Interface Type", "Device Type"}) {
      if (std::optional<std::string> value = Present(v, key)) vd.Info[key] = *value;
    }
    if (std::optional<std::string> wwn = Present(v, "Volume Unique Identifier")) {
      vd.Info["wwn"] = *wwn;
    }
    vd.Size = sizeFormatUint(ValueOf(v, "Size"));
    const std::string disk = Present(v, "Disk Name").value_or(ValueOf(scsi_disks_, name));
    if (IsDevicePath(disk)) vd.Disk = disk;
    vd.Cache = "N/A";
    if (info_.Info["backpower"] == "N/A") {
      vd.Cache =
          Present(v, "Caching")
              .value_or(ValueOf(v, "Read-cache status") + "," + ValueOf(v, "Write-cache status"));
    }
    return vd;
  }

  void Members(std::string_view part, VD& vd) {
    const absl::StatusOr<BacktrackingPattern>& pattern = MemberSectionPattern();
    absl::StatusOr<std::optional<std::vector<std::string>>> section =
        pattern.ok() ? pattern->Match(part) : pattern.status();
    if (!section.ok()) {
      logger_.Error("pcre2 match member section failed", {log::Error(section.status())});
      return;
    }
    if (!section->has_value() || (*section)->size() < 2) return;
    static const RE2 line_re(R"(\s+(.*?)\s*:\s+(.*)\s*)");
    static const RE2 enclosure_re(R"(.*Enclosure:(\d+),\sSlot:(\d+).*)");
    static const RE2 connector_re(R"(.*Connector:(\d+),\sDevice:(\d+).*)");
    static const RE2 channel_re(R"(.*Channel:(\d+),\sDevice:(\d+).*)");
    for (std::string_view line : SplitAt((**section)[1], "\n")) {
      std::string group;
      if (!RE2::PartialMatch(line, line_re, &group)) continue;
      if (Contains(line, "Missing")) {
        PD placeholder;
        placeholder.Stat = "Missing";
        placeholder.Drivegroup = group;
        placeholder.Disk = vd.Disk;
        vd.PD.push_back(std::move(placeholder));
        continue;
      }
      std::string a;
      std::string b;
      std::string location;
      std::string channel_pair;
      std::string enclosure;
      std::string slot;
      if (RE2::PartialMatch(line, enclosure_re, &a, &b)) {
        location = a + ":" + b;
        enclosure = a;
        slot = b;
      } else if (RE2::PartialMatch(line, connector_re, &a, &b)) {
        location = "Connector " + a + ", Device " + b;
      } else if (RE2::PartialMatch(line, channel_re, &a, &b)) {
        channel_pair = a + "," + b;
      }
      bool found = false;
      for (PD& pd : info_.PD) {
        const bool member =
            location.empty()
                ? !channel_pair.empty() && Contains(pd.Info.ReportedChannelDevice, channel_pair)
                : pd.Location == location;
        if (!member) continue;
        found = true;
        pd.Disk = vd.Disk;
        pd.Drivegroup = group;
        vd.PD.push_back(pd);
      }
      if (!found) logger_.Error("not found %s:%s in pd");
    }
  }

  const BoardContext& context_;
  const log::Log& logger_;
  std::ostream& out_;
  const std::string& arcconf_;
  const std::string c_;
  KeyValues adapter_;
  KeyValues scsi_disks_;
  Info info_;
  bool ld_failed_ = false;
};

}  // namespace

PMC::PMC(BoardContext context, std::ostream& diagnostics)
    : RecordsBoard(std::move(context), BoardStyle::kPmc), diagnostics_(&diagnostics) {}

std::vector<metric::MetricSample> PMC::Collect() {
  std::shared_ptr<const std::vector<Info>> current = infos();
  *diagnostics_ << "pmc metric data:\n" << Dump(nlohmann::json(*current)) << "\n";
  return RecordsBoard::Collect();
}

void PMC::LoadBasicInfo() {
  const BoardContext& ctx = context();
  ExecResult r = ctx.Run(ctx.tools.arcconf, {"list"});
  if (!r.error.ok()) {
    logger().Error("cmd exec : %s list", {log::Error(r.error)});
    return;
  }
  static const RE2 controller_re(R"(\s*Controller\s+(\d+):\s+:\s+(.*))");
  std::vector<Info> infos;
  for (std::string_view line : SplitAt(r.output, "\n")) {
    std::string number;
    if (!RE2::PartialMatch(line, controller_re, &number)) continue;
    ControllerLoad load(ctx, logger(), *diagnostics_, number);
    std::optional<Info> info = load.Run();
    if (load.ld_failed()) return;
    if (info) infos.push_back(std::move(*info));
  }
  const std::size_t count = infos.size();
  Publish(std::move(infos));
  *diagnostics_ << "pmc info length after collect(): " << count << "\n";
  diagnostics_->flush();
}

std::unique_ptr<BoardCollector> NewPMC(BoardContext context) {
  return NewPMC(std::move(context), std::cout);
}

std::unique_ptr<BoardCollector> NewPMC(BoardContext context, std::ostream& diagnostics) {
  return std::make_unique<PMC>(std::move(context), diagnostics);
}

}  // namespace omra::hardware
