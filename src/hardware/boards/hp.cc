#include "hardware/boards/hp.h"

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "hardware/boards/backtracking_pattern.h"
#include "hardware/boards/text_rules.h"
#include "hardware/tables.h"
#include "re2/re2.h"

namespace omra::hardware {
namespace {

// A drive or logical drive id as ssacli prints it ("1I:1:1", "2"); anything
// else is not handed back to the tool.
bool IsDeviceId(std::string_view id) {
  static const RE2 id_re(R"([\w:]+)");
  return RE2::FullMatch(id, id_re);
}

// "Usage remaining" as a percentage: a decimal number, optionally with "%".
std::optional<float> Percent(std::string_view text) {
  text = TrimSpace(text);
  if (!text.empty() && text.back() == '%') text.remove_suffix(1);
  float value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One array of a listing: its name and the ids matched in its text, in order.
struct ListedArray {
  std::string name;
  struct Entry {
    std::string id;
    bool assigned = true;  // false below an "Unassigned" heading
  };
  std::vector<Entry> entries;
};

// Splits a listing at every "Array" (the text before the first is ignored);
// the array name is the first line of each part. Drives listed under an
// "Unassigned" or "HBA Drives" heading belong to no array.
std::vector<ListedArray> ParseListing(std::string_view output, const RE2& entry_re) {
  std::vector<ListedArray> arrays;
  std::vector<std::string_view> parts = SplitAt(output, "Array");
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    ListedArray array;
    array.name = std::string(TrimSpace(part.substr(0, part.find('\n'))));
    bool assigned = true;
    std::size_t line_start = 0;
    while (line_start <= part.size()) {
      std::size_t line_end = part.find('\n', line_start);
      if (line_end == std::string_view::npos) line_end = part.size();
      const std::string_view trimmed = TrimSpace(part.substr(line_start, line_end - line_start));
      if (trimmed == "Unassigned" || trimmed == "HBA Drives") assigned = false;
      // The pattern needs the white space after the id, which may be the
      // line break.
      re2::StringPiece rest(part.data() + line_start,
                            std::min(line_end + 1, part.size()) - line_start);
      std::string id;
      while (RE2::FindAndConsume(&rest, entry_re, &id)) {
        array.entries.push_back({id, assigned});
      }
      line_start = line_end + 1;
    }
    arrays.push_back(std::move(array));
  }
  return arrays;
}

PD DriveRecord(const std::string& location, const std::string& array, const KeyValues& v) {
  PD pd;
  pd.Location = location;
  const std::string interface = ValueOf(v, "Interface Type");
  if (interface == "Solid State SATA") {
    pd.Protocol = "SATA";
    pd.Type = "SSD";
  } else if (interface == "SATA") {
    pd.Protocol = "SATA";
    pd.Type = "HDD";
  } else {
    pd.Protocol = interface;
    pd.Type = interface;
  }
  pd.Stat = ValueOf(v, "Status");
  pd.Health = pd.Stat == "OK";
  pd.Size = sizeFormatUint(ValueOf(v, "Size"));
  pd.SN = WithoutDashes(ValueOf(v, "Serial Number"));
  pd.Info.Model = std::string(TrimSpace(ValueOf(v, "Model")));
  pd.Info.Firmware = ValueOf(v, "Firmware Revision");
  pd.Info.Temperature = ValueOf(v, "Current Temperature (C)");
  pd.Info.WWN = ValueOf(v, "WWID");
  pd.Info.Array = array;
  pd.Info.Manufacture = "HP";
  if (pd.Type == "SSD") {
    const std::string usage = ValueOf(v, "Usage remaining");
    if (usage.empty()) {
      pd.Info.Manufacture = model2Manufacture(pd.Info.Model);
    } else if (std::optional<float> percent = Percent(usage)) {
      pd.Info.LifeRemain = *percent;
    }
  }
  return pd;
}

// The first drive group block of a logical drive's detail: its number and
// its lines, up to the next line indented by exactly nine blanks.
const absl::StatusOr<BacktrackingPattern>& GroupPattern() {
  static const absl::StatusOr<BacktrackingPattern> pattern = BacktrackingPattern::Compile(
      R"(\w+\sGroup\s(\d+):\n
         (.+?)
         (?=\n^[\t\x20]{9}\S))",
      BacktrackingPattern::kDotAll | BacktrackingPattern::kMultiline |
          BacktrackingPattern::kExtended);
  return pattern;
}

// Loads one controller slot; nullopt when it is left out of this load.
class SlotLoad {
 public:
  SlotLoad(const BoardContext& context, const log::Log& logger, std::string slot)
      : context_(context), logger_(logger), ssacli_(context.tools.ssacli), slot_(std::move(slot)) {
    info_.CtrlID = slot_;
  }

  std::optional<Info> Run() {
    if (!Detail() || !Driver() || !Drives() || !LogicalDrives()) return std::nullopt;
    return std::move(info_);
  }

 private:
  ExecResult Tool(std::vector<std::string> args) const { return context_.Run(ssacli_, args); }

  bool Detail() {
    ExecResult r = Tool({"ctrl", "slot=" + slot_, "show", "detail"});
    if (!r.error.ok()) {
      logger_.Error("cmd exec : %s ctrl slot=%s show detail failed", {log::Error(r.error)});
      return false;
    }
    const KeyValues v = ColonLines(r.output);
    if (Contains(r.output, "Smart HBA")) {
      info_.Type = "hp_hba";
    } else if (Contains(r.output, "Smart Array")) {
      info_.Type = "hp_raid";
    }
    auto& p = info_.Info;
    p["tool_health"] = "true";
    p["pci_address"] = pciAddressFormat(ValueOf(v, "PCI Address (Domain:Bus:Device.Function)"));
    p["stat"] = ValueOf(v, "Controller Status");
    p["Cache Status"] = ValueOf(v, "Cache Status");
    p["Battery/Capacitor Status"] = ValueOf(v, "Battery/Capacitor Status");
    p["firmware"] = ValueOf(v, "Firmware Version");
    // A Smart HBA has no cache module to protect.
    p["backpower"] =
        p["Battery/Capacitor Status"] == "OK" || info_.Type == "hp_hba" ? "OK" : "Oops";
    p["model"] = pci2RaidModel(context_, p["pci_address"]);
    return true;
  }

  bool Driver() {
    absl::StatusOr<PciDeviceDetail> device = LookupPciDevice(context_, info_.Info["pci_address"]);
    if (!device.ok()) {
      logger_.Error("cmd exec : %s -v -s %s failed", {log::Error(device.status())});
      return false;
    }
    info_.Info["driver_name"] = device->DriverName();
    return true;
  }

  bool Drives() {
    ExecResult r = Tool({"ctrl", "slot=" + slot_, "pd", "all", "show"});
    if (!r.error.ok()) {
      logger_.Error("cmd exec : %s ctrl slot=%s pd all show failed", {log::Error(r.error)});
      return false;
    }
    static const RE2 drive_re(R"(hysicaldrive\s+(\S+)\s+)");
    for (const ListedArray& array : ParseListing(r.output, drive_re)) {
      for (const ListedArray::Entry& entry : array.entries) {
        const std::string command = "ctrl slot=" + slot_ + " pd " + entry.id + " show";
        ExecResult detail = IsDeviceId(entry.id)
                                ? Tool({command})
                                : ExecResult{"", absl::InvalidArgumentError("unexpected drive id")};
        if (!detail.error.ok()) {
          logger_.Error("cmd exec : %s ctrl slot=%s pd %s show failed", {log::Error(detail.error)});
          continue;
        }
        info_.PD.push_back(
            DriveRecord(entry.id, entry.assigned ? array.name : "", ColonLines(detail.output)));
      }
    }
    return true;
  }

  bool LogicalDrives() {
    ExecResult r = Tool({"ctrl", "slot=" + slot_, "ld", "all", "show"});
    if (!r.error.ok()) {
      logger_.Error("cmd exec : %s ctrl slot=%s ls all show failed", {log::Error(r.error)});
      return false;
    }
    static const RE2 ld_re(R"(logicaldrive\s+(\S+)\s+)");
    for (const ListedArray& array : ParseListing(r.output, ld_re)) {
      for (const ListedArray::Entry& entry : array.entries) {
        ExecResult detail =
            IsDeviceId(entry.id)
                ? Tool({"ctrl", "slot=" + slot_, "ld", entry.id, "show"})
                : ExecResult{"", absl::InvalidArgumentError("unexpected logical drive id")};
        if (!detail.error.ok()) {
          logger_.Error("cmd exec : %s ctrl slot=%s ld show failed", {log::Error(detail.error)});
          continue;
        }
        LogicalDrive(entry.id, array.name, detail.output);
      }
    }
    return true;
  }

  void LogicalDrive(const std::string& id, const std::string& array, const std::string& output) {
    const KeyValues v = ColonLines(output);
    VD vd;
    vd.VID = id;
    vd.Type = ValueOf(v, "Fault Tolerance");
    const std::string disk = ValueOf(v, "Disk Name");
    if (IsDevicePath(disk)) vd.Disk = disk;
    vd.Stat = ValueOf(v, "Status");
    vd.Health = vd.Stat == "OK";
    vd.Size = sizeFormatUint(ValueOf(v, "Size"));
    vd.Cache = ValueOf(v, "Caching");
    vd.Info["Array"] = array;

    const absl::StatusOr<BacktrackingPattern>& pattern = GroupPattern();
    absl::StatusOr<std::optional<std::vector<std::string>>> group =
        pattern.ok() ? pattern->Match(output) : pattern.status();
    if (!group.ok()) {
      logger_.Error("pcre2 match drive group failed", {log::Error(group.status())});
      return;
    }
    if (group->has_value() && (*group)->size() >= 3) AddGroupMember(vd, (**group)[1], (**group)[2]);
    if (vd.PD.empty()) {
      // No group block (or its drive is unknown): the array's drives.
      for (PD& pd : info_.PD) {
        if (pd.Info.Array != array) continue;
        pd.Disk = vd.Disk;
        vd.PD.push_back(pd);
      }
    }
    info_.VD.push_back(std::move(vd));
  }

  // The drive named by the block's last "physicaldrive" line.
  void AddGroupMember(VD& vd, const std::string& group, std::string_view block) {
    static const RE2 member_re(R"(physicaldrive (\S+))");
    std::string member;
    for (std::string_view line : SplitAt(block, "\n")) {
      std::string id;
      if (RE2::PartialMatch(line, member_re, &id)) member = std::move(id);
    }
    if (member.empty()) return;
    for (PD& pd : info_.PD) {
      if (pd.Location != member) continue;
      pd.Disk = vd.Disk;
      PD copy = pd;
      copy.Drivegroup = group;
      vd.PD.push_back(std::move(copy));
      return;
    }
  }

  const BoardContext& context_;
  const log::Log& logger_;
  const std::string& ssacli_;
  const std::string slot_;
  Info info_;
};

}  // namespace

HP::HP(BoardContext context) : RecordsBoard(std::move(context), BoardStyle::kHp) {}

void HP::LoadBasicInfo() {
  const BoardContext& ctx = context();
  ExecResult r = ctx.Run(ctx.tools.ssacli, {"ctrl all show"});
  if (!r.error.ok()) {
    logger().Error("cmd exec aascli ctrl all show", {log::Error(r.error)});
    return;
  }
  static const RE2 slot_re(R"(Slot (\d+))");
  std::vector<Info> infos;
  for (std::string_view line : SplitAt(r.output, "\n")) {
    std::string slot;
    if (!RE2::PartialMatch(line, slot_re, &slot)) continue;
    if (std::optional<Info> info = SlotLoad(ctx, logger(), slot).Run()) {
      infos.push_back(std::move(*info));
    }
  }
  Publish(std::move(infos));
}

std::unique_ptr<BoardCollector> NewHP(BoardContext context) {
  return std::make_unique<HP>(std::move(context));
}

}  // namespace omra::hardware
