#include "hardware/boards/lsi_hba.h"

#include <charconv>
#include <optional>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "hardware/boards/backtracking_pattern.h"
#include "hardware/boards/text_rules.h"
#include "hardware/emitter.h"
#include "hardware/tables.h"
#include "re2/re2.h"

namespace omra::hardware {
namespace {

constexpr char kControllerType[] = "lsi_hba";

// The utility's own line rule: "key : value" with at least one blank before
// the colon; a later line with the same key wins.
void ReadIrcuLines(std::string_view text, KeyValues& values) {
  static const RE2 line_re(R"(\s*(.*?)\s+:\s+(.*)\s*)");
  for (std::string_view line : SplitAt(text, "\n")) {
    std::string key;
    std::string value;
    if (!RE2::PartialMatch(line, line_re, &key, &value)) continue;
    values[std::string(TrimSpace(key))] = std::string(TrimSpace(value));
  }
}

KeyValues IrcuLines(std::string_view text) {
  KeyValues values;
  ReadIrcuLines(text, values);
  return values;
}

// A section: a title line, a dashed rule, then the shortest text up to the
// next dashed rule.
const absl::StatusOr<BacktrackingPattern>& SectionPattern(std::string_view title) {
  static const auto compile = [](std::string_view t) {
    return BacktrackingPattern::Compile(
        std::string(R"(.*\n)") + std::string(t) + R"(\s*\n-{2,}\n(.*?)\n-{2,}\n.*)",
        BacktrackingPattern::kDotAll);
  };
  static const absl::StatusOr<BacktrackingPattern> controller =
      compile(R"(Controller\sinformation)");
  static const absl::StatusOr<BacktrackingPattern> devices =
      compile(R"(Physical\sdevice\sinformation)");
  static const absl::StatusOr<BacktrackingPattern> volumes = compile(R"(IR\sVolume\sinformation)");
  if (title == "controller") return controller;
  if (title == "devices") return devices;
  return volumes;
}

absl::StatusOr<std::optional<std::string>> FindSection(std::string_view title,
                                                       std::string_view text) {
  const absl::StatusOr<BacktrackingPattern>& pattern = SectionPattern(title);
  if (!pattern.ok()) return pattern.status();
  absl::StatusOr<std::optional<std::vector<std::string>>> match = pattern->Match(text);
  if (!match.ok()) return match.status();
  if (!match->has_value() || (*match)->size() < 2) return std::nullopt;
  return std::move((**match)[1]);
}

std::string Lower(std::string_view text) {
  return absl::AsciiStrToLower(absl::string_view(text.data(), text.size()));
}

// The SCSI hosts driven by the adapters' kernel drivers, in "lsscsi -H" order.
std::vector<std::string> HbaHosts(std::string_view lsscsi_h_output) {
  static const RE2 host_re(R"(\[(\d+)\]\s+(\w+))");
  std::vector<std::string> hosts;
  for (std::string_view line : SplitAt(lsscsi_h_output, "\n")) {
    std::string host;
    std::string driver;
    if (RE2::PartialMatch(line, host_re, &host, &driver) &&
        (driver == "mpt2sas" || driver == "mpt3sas")) {
      hosts.push_back(host);
    }
  }
  return hosts;
}

PD DriveRecord(const KeyValues& v) {
  PD pd;
  pd.Location = ValueOf(v, "Enclosure #") + ":" + ValueOf(v, "Slot #");
  const std::string drive_type = ValueOf(v, "Drive Type");
  const std::size_t underscore = drive_type.find('_');
  pd.Type = underscore == std::string::npos ? drive_type : drive_type.substr(underscore + 1);
  pd.Protocol = ValueOf(v, "Protocol");
  pd.Stat = ValueOf(v, "State");
  pd.Health = pd.Stat == "Ready (RDY)" || pd.Stat == "Optimal (OPT)" || pd.Stat == "Standby (SBY)";
  pd.Info.Model = std::string(TrimSpace(ValueOf(v, "Model Number")));
  pd.Info.Firmware = std::string(TrimSpace(ValueOf(v, "Firmware Revision")));
  pd.Info.WWN = ValueOf(v, "GUID");
  pd.Info.SASAddress = WithoutDashes(ValueOf(v, "SAS Address"));
  pd.SN = WithoutDashes(ValueOf(v, "Serial No"));
  pd.Info.Manufacture = model2Manufacture(pd.Info.Model);
  if (pd.Info.Manufacture == "unknown") pd.Info.Manufacture = ValueOf(v, "Manufacturer");
  pd.Info.Series = model2Series(pd.Info.Model);
  const std::string size = ValueOf(v, "Size (in MB)/(in sectors)");
  pd.Size = sizeFormatUint(size.substr(0, size.find('/')) + "MB");
  return pd;
}

// The block device of the drive with `sas_address` in an "lsscsi -t -g"
// listing: the second-to-last field, or the generic device when the block
// device is "-"; the last matching line wins. "" when none matches.
std::string DiskOfSasAddress(std::string_view lsscsi_output, std::string_view sas_address) {
  // Without an address every line would match; lsscsi prints the address in
  // lower case, the utility often in upper case.
  if (sas_address.empty()) return "";
  const std::string wanted = Lower(sas_address);
  std::string disk;
  for (std::string_view line : SplitAt(lsscsi_output, "\n")) {
    if (!Contains(Lower(line), wanted)) continue;
    std::vector<std::string_view> fields = Fields(line);
    if (fields.size() <= 2) continue;
    std::string_view candidate = fields[fields.size() - 2];
    if (candidate == "-") candidate = fields.back();
    if (IsDevicePath(candidate)) disk = std::string(candidate);
  }
  return disk;
}

// The block device of an IR volume in a plain "lsscsi" listing.
std::string VolumeDisk(std::string_view lsscsi_output) {
  std::string disk;
  for (std::string_view line : SplitAt(lsscsi_output, "\n")) {
    if (!Contains(line, "LSI") || !Contains(line, "Logical Volume")) continue;
    std::vector<std::string_view> fields = Fields(line);
    if (!fields.empty() && IsDevicePath(fields.back())) disk = std::string(fields.back());
  }
  return disk;
}

// Loads one adapter; nullopt when the whole load is to end.
class AdapterLoad {
 public:
  AdapterLoad(const BoardContext& context, const std::string& tool, const IrcuAdapter& adapter,
              std::string scsi_host)
      : context_(context), logger_(context.logger), tool_(tool), scsi_host_(std::move(scsi_host)) {
    info_.Type = kControllerType;
    info_.CtrlID = adapter.index;
    info_.Info["model"] = pci2RaidModel(context, adapter.pci_address);
    info_.Info["pci_address"] = pciAddressFormat(adapter.pci_address);
  }

  std::optional<Info> Run() {
    ExecResult display = context_.Run(tool_, {info_.CtrlID, "display"});
    if (!display.error.ok()) {
      logger_.Error(absl::StrCat(tool_, " ", info_.CtrlID, " display exec failed"),
                    {log::Error(display.error)});
      return std::nullopt;
    }
    absl::StatusOr<IrcuSections> sections = FindIrcuSections(display.output);
    if (!sections.ok()) {
      logger_.Error("pcre2 match section failed", {log::Error(sections.status())});
    } else {
      ControllerProperties(display.output, sections->controller);
      if (!Sas3008Correction()) return std::nullopt;
    }
    if (!KernelDriver()) return std::nullopt;
    if (sections.ok()) {
      if (sections->physical_devices && !Drives(*sections->physical_devices)) return std::nullopt;
      if (sections->volumes) Volumes(*sections->volumes);
    }
    return std::move(info_);
  }

 private:
  void ControllerProperties(std::string_view output, const std::optional<std::string>& section) {
    KeyValues values = IrcuLines(output);
    if (section) ReadIrcuLines(*section, values);  // the section's values win
    info_.Info["firmware"] = ValueOf(values, "Firmware version");
    info_.Info["Controller type"] = ValueOf(values, "Controller type");
  }

  // Adapters whose PCI ids the model table does not know but which call
  // themselves SAS3008; false when "lspci -D" fails.
  bool Sas3008Correction() {
    if (info_.Info["model"] != "unknown" || !Contains(info_.Info["Controller type"], "3008")) {
      return true;
    }
    info_.Info["model"] = "LSI/SAS3008";
    ExecResult r = context_.Run(context_.tools.lspci, {"-D"});
    if (!r.error.ok()) return false;
    for (std::string_view line : SplitAt(r.output, "\n")) {
      if (!Contains(line, "SAS3008")) continue;
      std::vector<std::string_view> fields = Fields(line);
      if (!fields.empty()) info_.Info["pci_address"] = std::string(fields.front());
    }
    return true;
  }

  bool KernelDriver() {
    const std::string& address = info_.Info["pci_address"];
    absl::StatusOr<PciDeviceDetail> device = LookupPciDevice(context_, address);
    if (!device.ok()) {
      logger_.Error("lspci -v -s " + address, {log::Error(device.status())});
      return false;
    }
    info_.Info["driver_name"] = device->DriverName();
    return true;
  }

  // False when the adapter's SCSI device listing cannot be read.
  bool Drives(std::string_view section) {
    for (std::string_view block : SplitAt(section, "\n\n")) {
      if (!Contains(block, "Device") || Contains(block, "Device is a Enclosure services device") ||
          Contains(block, "Device is a Processor device")) {
        continue;
      }
      PD pd = DriveRecord(IrcuLines(block));
      const std::string* listing = ScsiDevices();
      if (listing == nullptr) return false;
      pd.Disk = DiskOfSasAddress(*listing, pd.Info.SASAddress);
      info_.PD.push_back(std::move(pd));
    }
    return true;
  }

  // "lsscsi <host>:*:*:* -t -g", run once per adapter; nullptr on failure.
  const std::string* ScsiDevices() {
    if (scsi_devices_) return &*scsi_devices_;
    const std::string hosts = scsi_host_ + ":*:*:*";
    ExecResult r = context_.Run(context_.tools.lsscsi, {hosts, "-t", "-g"});
    if (!r.error.ok()) {
      logger_.Error("lsscsi " + hosts + " -t -g", {log::Error(r.error)});
      return nullptr;
    }
    scsi_devices_ = std::move(r.output);
    return &*scsi_devices_;
  }

  void Volumes(std::string_view section) {
    for (std::string_view part : SplitAt(section, "IR volume")) {
      // Each volume is read on its own: a key one volume lacks must not
      // inherit another volume's value (its member slots above all).
      KeyValues v = IrcuLines(part);
      if (v.empty()) continue;
      VD vd;
      vd.VID = ValueOf(v, "Volume ID");
      vd.Type = ValueOf(v, "RAID level");
      vd.Stat = ValueOf(v, "Status of volume");
      vd.Health = vd.Stat == "Okay (OKY)";
      vd.Info["wwn"] = ValueOf(v, "Volume wwid");
      vd.Size = sizeFormatUint(ValueOf(v, "Size (in MB)") + "MB");
      ExecResult r = context_.Run(context_.tools.lsscsi, {});
      if (!r.error.ok()) {
        logger_.Error("exec lsscsi failed", {log::Error(r.error)});
        continue;
      }
      vd.Disk = VolumeDisk(r.output);
      for (const auto& [key, location] : v) {
        if (!Contains(key, "PHY[")) continue;
        for (const PD& pd : info_.PD) {
          if (pd.Location == location) vd.PD.push_back(pd);
        }
      }
      info_.VD.push_back(std::move(vd));
    }
  }

  const BoardContext& context_;
  const log::Log& logger_;
  const std::string& tool_;
  const std::string scsi_host_;
  std::optional<std::string> scsi_devices_;
  Info info_;
};

}  // namespace

absl::StatusOr<IrcuSections> FindIrcuSections(std::string_view display_output) {
  IrcuSections sections;
  absl::StatusOr<std::optional<std::string>> controller = FindSection("controller", display_output);
  if (!controller.ok()) return controller.status();
  absl::StatusOr<std::optional<std::string>> devices = FindSection("devices", display_output);
  if (!devices.ok()) return devices.status();
  absl::StatusOr<std::optional<std::string>> volumes = FindSection("volumes", display_output);
  if (!volumes.ok()) return volumes.status();
  sections.controller = std::move(*controller);
  sections.physical_devices = std::move(*devices);
  sections.volumes = std::move(*volumes);
  return sections;
}

std::vector<IrcuAdapter> ParseIrcuAdapters(std::string_view list_output) {
  // The first data row after a dashed rule (a line of "-" and blanks).
  static const RE2 row_re(R"(\n[ \t]*-[- \t]*\n([^\n]*))");
  std::vector<IrcuAdapter> adapters;
  re2::StringPiece input(list_output.data(), list_output.size());
  std::string row;
  while (RE2::FindAndConsume(&input, row_re, &row)) {
    std::vector<std::string_view> fields = Fields(row);
    if (fields.size() != 7 || !IsDigits(fields[0])) continue;
    std::string address(fields[4]);
    std::erase(address, 'h');
    adapters.push_back({std::string(fields[0]), std::move(address)});
  }
  return adapters;
}

LsiHba::LsiHba(BoardContext context) : RecordsBoard(std::move(context), BoardStyle::kLsiHba) {}

void LsiHba::LoadBasicInfo() { loadBasicInfo(ToolPath()); }

void LsiHba::loadBasicInfo(const std::string& tool) {
  const BoardContext& ctx = context();
  const log::Log& logger = this->logger();
  ExecResult hosts = ctx.Run(ctx.tools.lsscsi, {"-H"});
  if (!hosts.error.ok()) {
    logger.Error("lsscsi -H exec failed", {log::Error(hosts.error)});
    return;
  }
  const std::vector<std::string> hba_hosts = HbaHosts(hosts.output);

  ExecResult list = ctx.Run(tool, {"list"});
  if (!list.error.ok()) {
    logger.Error(tool + " list exec failed", {log::Error(list.error)});
    return;
  }
  std::vector<Info> infos;
  for (const IrcuAdapter& adapter : ParseIrcuAdapters(list.output)) {
    // The n-th adapter of the utility is the n-th SCSI host of the adapter
    // drivers; the SAS address check below keeps a wrong guess harmless.
    std::size_t n = hba_hosts.size();
    std::from_chars(adapter.index.data(), adapter.index.data() + adapter.index.size(), n);
    std::string host = n < hba_hosts.size() ? hba_hosts[n] : adapter.index;
    std::optional<Info> info = AdapterLoad(ctx, tool, adapter, std::move(host)).Run();
    if (!info) return;
    infos.push_back(std::move(*info));
  }
  Publish(std::move(infos));
}

std::string LsiSAS2::ToolPath() const { return ToolPathWithBackup(context().tools.sas2ircu); }

std::string LsiSAS3::ToolPath() const { return ToolPathWithBackup(context().tools.sas3ircu); }

std::unique_ptr<BoardCollector> NewLsiSAS2(BoardContext context) {
  return std::make_unique<LsiSAS2>(std::move(context));
}

std::unique_ptr<BoardCollector> NewLsiSAS3(BoardContext context) {
  return std::make_unique<LsiSAS3>(std::move(context));
}

}  // namespace omra::hardware
