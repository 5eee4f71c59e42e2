#include "hardware/boards/megaraid.h"

#include <optional>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "hardware/boards/json_fields.h"
#include "hardware/boards/storcli.h"
#include "hardware/emitter.h"
#include "hardware/smart/smart.h"
#include "hardware/tables.h"

namespace omra::hardware {
namespace {

constexpr char kControllerType[] = "lsi_raid";

bool IsAlnum(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string Dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Loads one controller; every step that ends with "drop" returns false and
// the controller is left out of this cycle's list.
class ControllerLoad {
 public:
  ControllerLoad(const BoardContext& context, const std::string& tool, std::ostream& out,
                 std::int64_t number)
      : context_(context),
        logger_(context.logger),
        tool_(tool),
        out_(out),
        n_(std::to_string(number)) {
    info_.Type = kControllerType;
    info_.CtrlID = n_;
  }

  // Runs the steps; the controller record when it is to be reported.
  std::optional<Info> Run(std::string stat) {
    info_.Info["stat"] = std::move(stat);
    if (!Identity() || !Driver() || !BackupPower() || !ConsistencyCheck()) return std::nullopt;
    if (!Drives()) {
      info_.Info["tool_health"] = "false";
      return std::move(info_);
    }
    info_.Info["tool_health"] = "true";
    if (!LogicalDrives() || !Events()) return std::nullopt;
    return std::move(info_);
  }

 private:
  ExecResult Tool(const std::vector<std::string>& args) const { return context_.Run(tool_, args); }

  bool Identity() {
    ExecResult r = Tool({"/c" + n_, "show J"});
    if (!r.error.ok()) {
      logger_.Error("cmd exec: %s /c%s show J failed", {log::Error(r.error)});
      return false;
    }
    absl::StatusOr<storcli::ControllerDetail> detail = storcli::ParseControllerDetail(r.output);
    if (!detail.ok()) {
      logger_.Error("json unmarshal /c%s show J failed", {log::Error(detail.status())});
      return false;
    }
    info_.Info["firmware"] = detail->fw_version;
    info_.Info["pci_address"] = pciAddressFormat(detail->pci_address);
    info_.Info["model"] = pci2RaidModel(context_, detail->pci_address);
    return true;
  }

  bool Driver() {
    absl::StatusOr<PciDeviceDetail> device = LookupPciDevice(context_, info_.Info["pci_address"]);
    if (!device.ok()) {
      logger_.Error("exec lspci -v -s %s failed", {log::Error(device.status())});
      return false;
    }
    for (const auto& [key, value] : device->lines) {
      out_ << "parts: [" << key << " " << value << "]\n";
    }
    info_.Info["driver_name"] = device->DriverName();
    return true;
  }

  bool BackupPower() {
    ExecResult r = Tool({"/c" + n_ + "/bbu", "show", "J"});
    if (!r.error.ok()) {
      // Without a battery unit the tool fails and says why in its output.
      logger_.Error("cmd exec  %s /c%s/bbu failed", {log::Error(r.error)});
    }
    out_ << "bbuout:\n" << r.output << "\n";
    absl::StatusOr<storcli::BbuResult> bbu = storcli::ParseBbu(r.output);
    if (!bbu.ok()) {
      logger_.Error("json unmarshal data:  %s /c%s/bbu failed", {log::Error(bbu.status())});
      return false;
    }
    if (bbu->status.status == "Success") {
      info_.Info["bbu"] = bbu->state;
      info_.Info["backpower"] = bbu->state == "Optimal" ? "OK" : "Oops";
      return true;
    }
    out_ << "bbu content:\n" << Dump(bbu->document) << "\n";
    if (bbu->status.first_err_msg != "use /cx/cv") {
      info_.Info["cv"] = bbu->status.first_err_msg;
      info_.Info["backpower"] = "N/A";
      return true;
    }
    ExecResult cv_run = Tool({"/c" + n_ + "/cv", "show", "J"});
    if (!cv_run.error.ok()) {
      logger_.Error("cmd exec  %s /c%s/cv show J failed", {log::Error(cv_run.error)});
      return false;
    }
    absl::StatusOr<std::string> cv = storcli::ParseCachevaultState(cv_run.output);
    if (!cv.ok()) {
      logger_.Error("json unmarshal data : %s /c%s/cv show J failed", {log::Error(cv.status())});
      return false;
    }
    info_.Info["cv"] = *cv;
    info_.Info["backpower"] = *cv == "Optimal" ? "OK" : "Oops";
    return true;
  }

  bool ConsistencyCheck() {
    ExecResult r = Tool({"/c" + n_, "show", "cc", "J"});
    if (!r.error.ok()) {
      logger_.Error("cmd exec  %s /c%s show cc J failed", {log::Error(r.error)});
      return false;
    }
    absl::StatusOr<std::map<std::string, std::string>> props = storcli::ParseCcProperties(r.output);
    if (!props.ok()) {
      logger_.Error("json unmarshal data : %s /c%s show cc J failed", {log::Error(props.status())});
      return false;
    }
    auto value = [&props](const char* key) {
      auto it = props->find(key);
      return it == props->end() ? std::string() : it->second;
    };
    info_.Info["cc"] = value("CC Operation Mode");
    info_.Info["cc_next_start"] = value("CC Next Starttime");
    return true;
  }

  // False when the drive list cannot be read.
  bool Drives() {
    ExecResult r = Tool({"/c" + n_ + "/eall/sall", "show", "J"});
    if (!r.error.ok()) {
      logger_.Error("cmd exec %s /c%s/eall/sall show J failed", {log::Error(r.error)});
      return false;
    }
    absl::StatusOr<std::vector<storcli::DriveEntry>> drives = storcli::ParseDriveList(r.output);
    if (!drives.ok()) {
      logger_.Error("json unmarshal data : %s /c%s/eall/sall show J failed",
                    {log::Error(drives.status())});
      return false;
    }
    for (const storcli::DriveEntry& entry : *drives) {
      PD pd = DriveRecord(entry);
      if (entry.state == "Failed" || DriveDetail(pd)) info_.PD.push_back(std::move(pd));
    }
    return true;
  }

  static PD DriveRecord(const storcli::DriveEntry& entry) {
    PD pd;
    pd.Location = entry.eid_slt;
    pd.Protocol = entry.intf;
    pd.Type = entry.med;
    pd.Stat = entry.state;
    pd.Health = entry.state == "Onln";
    pd.Size = sizeFormatUint(entry.size);
    if (entry.did.has_value()) pd.Info.Did = std::to_string(*entry.did);
    pd.Info.DG = entry.dg;
    pd.Info.Model = entry.model;
    pd.Info.Manufacture = model2Manufacture(entry.model);
    pd.Info.Series = model2Series(entry.model);
    return pd;
  }

  // Serial number and firmware from the drive's detail query; false when the
  // query fails (the drive is then left out).
  bool DriveDetail(PD& pd) {
    std::vector<std::string> parts = absl::StrSplit(pd.Location, absl::MaxSplits(':', 1));
    const std::string e = parts[0];
    const std::string s = parts.size() > 1 ? parts[1] : "";
    ExecResult r = Tool({absl::StrCat("/c", n_, "/e", e, "/s", s), "show", "all", "J"});
    if (!r.error.ok()) {
      logger_.Error("cmd exec %s /c%s/e%s/s%s show all J", {log::Error(r.error)});
      return false;
    }
    absl::StatusOr<Json> data = storcli::ParseDriveDetail(r.output);
    if (!data.ok()) {
      logger_.Error("json unmarshal data : %s /c%s/e%s/s%s show all J",
                    {log::Error(data.status())});
      return false;
    }
    const std::string drive = absl::StrCat("Drive /c", n_, "/e", e, "/s", s);
    const Json* detail = FindExact(&*data, drive + " - Detailed Information");
    out_ << "pdDetailInfo:\n" << Dump(ValueOr(detail)) << "\n";
    const Json* attributes = FindExact(detail, drive + " Device attributes");
    out_ << "pdAttr:\n" << Dump(ValueOr(attributes)) << "\n";
    pd.SN = absl::StrReplaceAll(absl::StripAsciiWhitespace(TextOf(FindExact(attributes, "SN"))),
                                {{"-", ""}});
    pd.Info.Firmware =
        std::string(absl::StripAsciiWhitespace(TextOf(FindExact(attributes, "Firmware Revision"))));
    return true;
  }

  bool LogicalDrives() {
    ExecResult r = Tool({"/c" + n_ + "/vall", "show", "J"});
    if (!r.error.ok()) {
      logger_.Error("cmd exec %s /c%s/vall show J", {log::Error(r.error)});
      return false;
    }
    absl::StatusOr<std::vector<storcli::VirtualDriveEntry>> list =
        storcli::ParseVirtualDriveList(r.output);
    if (!list.ok()) {
      logger_.Error("json unmarshal data : %s /c%s/vall show J", {log::Error(list.status())});
      return false;
    }
    for (const storcli::VirtualDriveEntry& entry : *list) {
      std::vector<std::string> dg_vd = absl::StrSplit(entry.dg_vd, absl::MaxSplits('/', 1));
      if (dg_vd.size() < 2) continue;
      VD vd;
      vd.VID = dg_vd[1];
      vd.Info["DG"] = dg_vd[0];
      vd.Type = entry.type;
      vd.Stat = entry.state;
      vd.Health = entry.state == "Optl";
      vd.Size = sizeFormatUint(entry.size);
      vd.Cache = entry.cache;
      LogicalDriveDetail(vd);
      for (const PD& pd : info_.PD) {
        if (!dg_vd[0].empty() && JsonText(pd.Info.DG) == dg_vd[0]) {
          PD member = pd;
          member.Disk = vd.Disk;
          vd.PD.push_back(std::move(member));
        }
      }
      info_.VD.push_back(std::move(vd));
    }
    RouteDrivesThroughTheirController();
    return true;
  }

  // SMART reaches a drive as "-d megaraid,<DID> <block device>", and the
  // block device selects the controller: DID 7 behind /dev/sda is a drive of
  // /dev/sda's controller. Each drive therefore gets a block device of its own
  // controller: its logical drive's, else the first this controller has.
  // Without any, it stays empty ("/dev/sda" then stands in, and the SMART
  // reader's serial check keeps another controller's drive from being taken
  // for this one).
  void RouteDrivesThroughTheirController() {
    std::string any_disk;
    for (const VD& vd : info_.VD) {
      if (!vd.Disk.empty()) {
        any_disk = vd.Disk;
        break;
      }
    }
    for (PD& pd : info_.PD) {
      if (!pd.Disk.empty()) continue;
      for (const VD& vd : info_.VD) {
        for (const PD& member : vd.PD) {
          if (member.Location == pd.Location && !vd.Disk.empty()) pd.Disk = vd.Disk;
        }
      }
      if (pd.Disk.empty()) pd.Disk = any_disk;
    }
  }

  // Consistency state, then the block device from the detail query or from
  // lsscsi. The first failing step ends the detail steps.
  void LogicalDriveDetail(VD& vd) {
    const std::string v = "/v" + vd.VID;
    ExecResult cc_run = Tool({"/c" + n_, v, "show", "cc", "J"});
    if (!cc_run.error.ok()) {
      logger_.Error("cmd exec %s /c%s /v%s show cc J", {log::Error(cc_run.error)});
      return;
    }
    absl::StatusOr<storcli::VirtualDriveCc> cc = storcli::ParseVirtualDriveCc(cc_run.output);
    if (!cc.ok()) {
      logger_.Error("json unmarshal data : %s /c%s /v%s show cc J", {log::Error(cc.status())});
      return;
    }
    vd.Info["cc_progress"] = cc->progress;
    vd.Info["cc_stat"] = cc->status;
    vd.Info["cc_time_left"] = cc->time_left;

    ExecResult detail_run = Tool({"/c" + n_, v, "show", "all", "J"});
    absl::StatusOr<Json> detail = detail_run.error.ok()
                                      ? storcli::ParseVirtualDriveDetail(detail_run.output)
                                      : absl::StatusOr<Json>(detail_run.error);
    if (!detail.ok()) {
      logger_.Error("cmd exec %s /c%s /v%s show all J", {log::Error(detail.status())});
      return;
    }
    const Json* props = FindExact(&*detail, "VD" + vd.VID + " Properties");
    if (props != nullptr && props->is_object() && !props->empty()) {
      std::string os_name = TextOf(FindExact(props, "OS Drive Name"));
      std::string naa = TextOf(FindExact(props, "SCSI NAA Id"));
      if (IsDevicePath(os_name)) {
        vd.Disk = os_name;
      } else if (IsAlnum(naa) && IsDevicePath("/dev/disk/by-id/wwn-0x" + naa)) {
        vd.Disk = "/dev/disk/by-id/wwn-0x" + naa;
      }
    }
    if (vd.Disk.empty()) DiskFromLsscsi(vd);
  }

  void DiskFromLsscsi(VD& vd) {
    const std::string& lsscsi = context_.tools.lsscsi;
    ExecResult hosts = context_.Run(lsscsi, {"-H"});
    if (!hosts.error.ok()) {
      logger_.Error("cmd exec lsscsi -H failed", {log::Error(hosts.error)});
      return;
    }
    for (absl::string_view line : absl::StrSplit(hosts.output, '\n')) {
      if (!absl::StrContains(line, "megaraid_sas")) continue;
      std::optional<std::string> host = BracketedNumber(line);
      if (!host.has_value()) continue;
      ExecResult r = context_.Run(lsscsi, {absl::StrCat(*host, ":*:", vd.VID, ":0")});
      if (!r.error.ok()) {
        logger_.Error("cmd exec %s %s:*:%s:0 failed", {log::Error(r.error)});
        continue;
      }
      std::vector<std::string> words =
          absl::StrSplit(r.output, absl::ByAnyChar(" \t\r\n"), absl::SkipEmpty());
      // lsscsi prints "-" for a device without a node; only a path is taken.
      if (!words.empty() && IsDevicePath(words.back())) vd.Disk = words.back();
    }
  }

  // The digits of the first "[<digits>]" in line.
  static std::optional<std::string> BracketedNumber(absl::string_view line) {
    for (std::size_t open = line.find('['); open != absl::string_view::npos;
         open = line.find('[', open + 1)) {
      std::size_t i = open + 1;
      while (i < line.size() && absl::ascii_isdigit(static_cast<unsigned char>(line[i]))) ++i;
      if (i > open + 1 && i < line.size() && line[i] == ']') {
        return std::string(line.substr(open + 1, i - open - 1));
      }
    }
    return std::nullopt;
  }

  bool Events() {
    ExecResult r = Tool({"/c" + n_, "show", "events", "type=sincereboot"});
    if (!r.error.ok()) {
      logger_.Error("cmd exec %s /c%s show events type=sincereboot failed", {log::Error(r.error)});
      return false;
    }
    std::map<std::string, std::string> events = storcli::LastSlotEvents(r.output);
    for (PD& pd : info_.PD) {
      if (auto it = events.find(pd.Location); it != events.end()) pd.Info.LastEvent = it->second;
    }
    return true;
  }

  const BoardContext& context_;
  const log::Log& logger_;
  const std::string& tool_;
  std::ostream& out_;
  const std::string n_;
  Info info_;
};

}  // namespace

MegaRaidBoard::MegaRaidBoard(BoardContext context, std::ostream& diagnostics)
    : lsi_(std::move(context)), diagnostics_(&diagnostics) {}

std::vector<metric::MetricSample> MegaRaidBoard::Collect() {
  std::shared_ptr<const std::vector<Info>> infos = lsi_.infos();
  if (infos->empty()) return {};
  return EmitSamples(BoardStyle::kMegaRaid, lsi_.ip(), *infos);
}

void MegaRaidBoard::LoadBasicInfo() { loadBasicInfo(ToolPath()); }

void MegaRaidBoard::LoadSmartInfo() {
  lsi_.CompleteAndPublish(
      [this](std::vector<Info>& infos) { hardware::LoadSmartInfo(context(), infos); });
}

void MegaRaidBoard::loadBasicInfo(const std::string& tool) {
  const BoardContext& ctx = context();
  const log::Log& logger = ctx.logger;
  ExecResult r = ctx.Run(tool, {"show J"});
  if (!r.error.ok()) {
    logger.Error("cmd exec:  %s show J failed", {log::Error(r.error)});
    return;
  }
  absl::StatusOr<std::vector<storcli::ControllerOverview>> overview =
      storcli::ParseSystemOverview(r.output);
  if (!overview.ok()) {
    logger.Error("json unmarshal result:  %s show J failed", {log::Error(overview.status())});
    return;
  }
  std::vector<Info> infos;
  for (const storcli::ControllerOverview& entry : *overview) {
    if (entry.hlth.empty()) continue;
    if (!entry.ctl.has_value() || *entry.ctl < 0) {
      // Without its number the controller cannot be addressed; guessing one
      // would report another controller's data under it.
      logger.Error("json unmarshal result:  %s show J failed",
                   {log::Error("System Overview entry without a controller number")});
      continue;
    }
    ControllerLoad load(ctx, tool, *diagnostics_, *entry.ctl);
    if (std::optional<Info> info = load.Run(entry.hlth == "Opt" ? "OK" : "Oops")) {
      infos.push_back(std::move(*info));
    }
  }
  // Published by the SMART step, complete with its SMART data.
  lsi_.Stage(std::move(infos));
}

std::string LsiRaid::ToolPath() const { return ToolPathWithBackup(context().tools.storcli); }

std::string DellRaid::ToolPath() const { return context().tools.perccli; }

std::unique_ptr<BoardCollector> NewLsiRaid(BoardContext context) {
  return NewLsiRaid(std::move(context), std::cout);
}

std::unique_ptr<BoardCollector> NewDellRaid(BoardContext context) {
  return NewDellRaid(std::move(context), std::cout);
}

std::unique_ptr<BoardCollector> NewLsiRaid(BoardContext context, std::ostream& diagnostics) {
  return std::make_unique<LsiRaid>(std::move(context), diagnostics);
}

std::unique_ptr<BoardCollector> NewDellRaid(BoardContext context, std::ostream& diagnostics) {
  return std::make_unique<DellRaid>(std::move(context), diagnostics);
}

}  // namespace omra::hardware
