#include "hardware/smart/smart.h"

#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "hardware/tables.h"

namespace omra::hardware {
namespace {

std::string WithoutDashes(std::string_view text) {
  return absl::StrReplaceAll(absl::string_view(text.data(), text.size()), {{"-", ""}});
}

// "-d <type>,<id> <disk>" with "/dev/sda" standing in for an unknown disk.
SmartDevice ControllerDevice(const std::string& type_word, const std::string& id,
                             const std::string& disk) {
  SmartDevice dev;
  const std::string& path = disk.empty() ? std::string("/dev/sda") : disk;
  dev.args = {"-d", absl::StrCat(type_word, ",", id), path};
  dev.text = absl::StrJoin(dev.args, " ");
  return dev;
}

// A device path is used only when it is a path under /dev/; anything else (a
// word a tool printed in its place, an option-like text, a path elsewhere) is
// not passed on. An empty path means "not known".
bool UsableDisk(const std::string& disk) { return disk.empty() || IsDevicePath(disk); }

// One smartctl query: the run's result and its output read as a JSON object.
struct Query {
  ExecResult run;
  absl::StatusOr<Json> doc;
};

Query RunQuery(const BoardContext& context, const std::string& tool, const SmartDevice& dev,
               const char* flag) {
  std::vector<std::string> args = dev.args;
  args.push_back("-j");
  args.push_back(flag);
  Query q;
  q.run = context.Run(tool, args);
  q.doc = ParseJsonObject(q.run.output);
  return q;
}

// The pass-through index search over "-d cciss,<i> <disk>": the first index
// whose identity serial (without "-") equals the drive's serial.
std::optional<SmartDevice> SearchPassThrough(const BoardContext& context, const std::string& tool,
                                             const PD& pd, const Info& info) {
  if (pd.SN.empty()) return std::nullopt;  // nothing to recognise the drive by
  const log::Log& logger = context.logger;
  for (std::size_t i = 0; i < info.PD.size(); ++i) {
    SmartDevice dev = ControllerDevice("cciss", std::to_string(i), pd.Disk);
    Query q = RunQuery(context, tool, dev, "-i");
    if (!q.run.error.ok()) {
      logger.Error("cmd exec %s %s -j -i failed", {log::Error(q.run.error)});
      // smartctl sets exit bits for conditions that still print a full
      // identity; such a document is as good as a clean one.
      if (!q.doc.ok()) continue;
    } else if (!q.doc.ok()) {
      logger.Error("json unmarshal data : %s %s -j -i failed", {log::Error(q.doc.status())});
      continue;
    }
    const Json* serial = FindExact(&*q.doc, "serial_number");
    if (serial != nullptr && serial->is_string() && WithoutDashes(TextOf(serial)) == pd.SN) {
      return dev;
    }
  }
  return std::nullopt;
}

// SSD attributes by manufacturer: SMART key, attribute key, raw value (true)
// or normalised value (false).
struct SsdKey {
  std::string_view smart_key;
  std::string_view attribute;
  bool raw;
};

const std::vector<SsdKey>* SsdKeysFor(std::string_view manufacture) {
  static const std::vector<SsdKey> kMicron = {
      {"raw_read_err_rate", "Raw_Read_Error_Rate", false},
      {"unused_rsvd_blk", "Reserved_Block_Pct", false},
      {"uecc", "Reported_Uncorrect", false},
      {"life_remain", "Percent_Lifetime_Remain", false},
      {"Reported_Uncorrect", "Reported_Uncorrect", false},
      {"Offline_Uncorrectable", "Offline_Uncorrectable", false},
  };
  static const std::vector<SsdKey> kSamsung = {
      {"reallocated_sector", "Reallocated_Sector_Ct", false},
      {"life_remain", "Wear_Leveling_Count", false},
      {"unused_rsvd_blk", "Unused_Rsvd_Blk_Cnt_Tot", false},
      {"runtime_bad_block", "Runtime_Bad_Block", false},
      {"end_to_end_err", "End-to-End_Error", false},
      {"uecc", "Reported_Uncorrect", false},
  };
  static const std::vector<SsdKey> kSanDisk = {
      {"reallocated_sector", "Reallocated_Sector_Ct", false},
      {"uecc", "Lifetime_UECC_Ct", true},
      {"runtime_bad_block", "Lifetime_Retried_Blk_Ct", false},
      {"life_remain", "Drive_Life_Remaining%", false},
  };
  static const std::vector<SsdKey> kIntel = {
      {"life_remain", "Media_Wearout_Indicator", false},
      {"end_to_end_err", "End-to-End_Error", false},
  };
  if (manufacture == "Micron") return &kMicron;
  if (manufacture == "Samsung") return &kSamsung;
  if (manufacture == "SanDisk") return &kSanDisk;
  if (manufacture == "Intel") return &kIntel;
  return nullptr;
}

// Intel's own drives report these two; Dell-branded ones (additional product
// id with "DELL") report them differently and are left out.
const std::vector<SsdKey>& IntelNonDellKeys() {
  static const std::vector<SsdKey> kKeys = {
      {"uecc", "Reported_Uncorrect", true},
      {"unused_rsvd_blk", "Available_Reservd_Space", false},
  };
  return kKeys;
}

void StoreSsdKeys(const std::vector<SsdKey>& keys,
                  const std::map<std::string, Json, std::less<>>& index, SmartRecord& smart) {
  for (const SsdKey& key : keys) {
    auto it = index.find(key.attribute);
    if (it == index.end()) continue;
    const Json* value = key.raw ? FindExact(FindExact(&it->second, "raw"), "value")
                                : FindExact(&it->second, "value");
    if (std::optional<double> number = NumberOf(value)) {
      smart[std::string(key.smart_key)] = *number;
    }
  }
}

void ReadSsdAttributes(const Json& attributes_doc, PD& pd) {
  const std::vector<SsdKey>* keys = SsdKeysFor(pd.Info.Manufacture);
  if (keys == nullptr) return;
  std::map<std::string, Json, std::less<>> index = SmartAttributeIndex(attributes_doc);
  StoreSsdKeys(*keys, index, pd.Smart);
  if (pd.Info.Manufacture == "Intel") {
    std::optional<std::string> product = SmartText(pd.Smart, "ata_additional_product_id");
    if (product.has_value() && !absl::StrContains(*product, "DELL")) {
      StoreSsdKeys(IntelNonDellKeys(), index, pd.Smart);
    }
  }
}

}  // namespace

std::string SmartToolPath(const BoardContext& context) {
  return ToolPathWithBackup(context.tools.smartctl, /*any_error=*/true);
}

bool NeedsPassThroughSearch(const Info& info) {
  if (info.Type == "hp_hba" || info.Type == "hp_raid") return true;
  if (info.Type != "pmc") return false;
  auto model = info.Info.find("Controller Model");
  return model == info.Info.end() || !absl::StrContains(model->second, "PM8060");
}

std::optional<SmartDevice> DirectSmartDevice(const PD& pd, const Info& info) {
  if (!UsableDisk(pd.Disk)) return std::nullopt;
  if (info.Type == "lsi_hba") {
    if (pd.Disk.empty()) return std::nullopt;
    return SmartDevice{pd.Disk, {pd.Disk}};
  }
  if (NeedsPassThroughSearch(info)) return std::nullopt;
  // Behind a controller the drive is addressed by its device id; without one
  // any argument would reach the wrong drive or none.
  if (pd.Info.Did.empty()) return std::nullopt;
  std::string type_word;
  if (info.Type == "lsi_raid") {
    if (pd.Protocol == "SATA") {
      type_word = "sat+megaraid";
    } else if (pd.Protocol == "SAS") {
      type_word = "megaraid";
    }
  } else if (info.Type == "pmc") {
    type_word = "aacraid,0,0";
  }
  return ControllerDevice(type_word, pd.Info.Did, pd.Disk);
}

std::map<std::string, Json, std::less<>> SmartAttributeIndex(const Json& attributes_doc) {
  std::map<std::string, Json, std::less<>> index;
  const Json* table = FindExact(FindExact(&attributes_doc, "ata_smart_attributes"), "table");
  if (table == nullptr || !table->is_array()) return index;
  static const std::map<std::string, std::string, std::less<>> kRenames = {
      {"End-to-End_Error_Count", "End-to-End_Error"},
      {"Uncorrectable_Error_Cnt", "Reported_Uncorrect"},
      {"Percent_Life_Remaining", "Media_Wearout_Indicator"},
  };
  for (const Json& entry : *table) {
    std::string name = TextOf(FindExact(&entry, "name"));
    std::optional<std::int64_t> id = IntOf(FindExact(&entry, "id"));
    std::string key = name;
    if (auto rename = kRenames.find(name); rename != kRenames.end()) {
      key = rename->second;
    } else if (absl::StrContains(name, "Unknown") && id == 170) {
      key = "Reserved_Block_Pct";
    } else if (absl::StrContains(name, "Unknown") && id == 202) {
      key = "Percent_Lifetime_Remain";
    }
    index[key] = entry;
  }
  return index;
}

void getPdSmartInfo(const BoardContext& context, const std::string& tool, PD& pd,
                    const Info& info) {
  const log::Log& logger = context.logger;
  // Every read starts from nothing: a value of an earlier read (the drive
  // records are re-read when a listing failed) must not outlive a failure.
  pd.Smart.clear();
  std::optional<SmartDevice> device = DirectSmartDevice(pd, info);
  if (!device.has_value() && NeedsPassThroughSearch(info) && UsableDisk(pd.Disk)) {
    device = SearchPassThrough(context, tool, pd, info);
  }
  if (!device.has_value()) {
    pd.Smart["stat"] = std::string("Device Not Found");
    return;
  }
  const std::string& d = device->text;

  // Health. A failing run often still prints a complete document.
  Query health = RunQuery(context, tool, *device, "-H");
  if (!health.run.error.ok()) {
    pd.Smart["stat"] = d + " open timeout";
    logger.Error("cmd exec %s %s -j -H failed",
                 {log::Error(health.run.error), log::String("output", health.run.output)});
  }
  if (!health.doc.ok()) {
    logger.Error("json unmarshal data : %s %s -j -H failed", {log::Error(health.doc.status())});
  }
  const Json* status = health.doc.ok() ? FindExact(&*health.doc, "smart_status") : nullptr;
  if (status == nullptr) {
    pd.Smart["stat"] = d + " open failed";
    return;
  }
  // Held back until the identity shows that the device argument reached this
  // drive: behind a controller it may reach another one (another controller's
  // drive with the same id behind /dev/sda).
  std::optional<bool> passed;
  if (const Json* p = FindExact(status, "passed"); p != nullptr && p->is_boolean()) {
    passed = p->get<bool>();
  }

  // Identity.
  Query identity = RunQuery(context, tool, *device, "-i");
  if (!identity.run.error.ok()) {
    logger.Error("cmd exec : %s %s -j -i failed", {log::Error(identity.run.error)});
    if (!identity.doc.ok()) {
      pd.Smart["stat"] = d + " open timeout";
      return;
    }
  } else if (!identity.doc.ok()) {
    pd.Smart["stat"] = d + " open timeout";
    logger.Error("json unmarshal data : %s %s -j -i failed", {log::Error(identity.doc.status())});
    return;
  }
  const Json* serial = FindExact(&*identity.doc, "serial_number");
  if (serial == nullptr || !serial->is_string()) {
    pd.Smart["stat"] = d + " open failed";
    return;
  }
  std::string sn = WithoutDashes(TextOf(serial));
  // The drive is recognised by its serial: the SMART serial contains the one
  // the controller reported (it may carry a vendor prefix). Without a
  // controller serial only a drive addressed by its own block device counts.
  const bool addressed_directly = device->args.size() == 1;
  const bool same_drive = pd.SN.empty() ? addressed_directly : absl::StrContains(sn, pd.SN);
  if (!same_drive) {
    pd.Smart["stat"] = d + " serial mismatch";
    pd.Smart["sn"] = sn;
    if (context.warned == nullptr ||
        context.warned->First(absl::StrCat(info.Type, "/", info.CtrlID, "/", pd.Location, "/",
                                           pd.SN, "/", sn))) {
      logger.Warn("pd SN did not match smart sn",
                  {log::String("pd_sn", pd.SN), log::String("smart_sn", sn),
                   log::String("ctrl_id", info.CtrlID), log::String("pd_location", pd.Location),
                   log::String("device", d)});
    }
    return;
  }
  pd.Smart["stat"] = std::string("OK");
  if (passed.has_value()) pd.Smart["health"] = *passed;
  pd.Smart["sn"] = sn;
  if (sn != pd.SN) pd.SN = sn;  // the controller showed the serial without its vendor prefix
  if (std::string model = TextOf(FindExact(&*identity.doc, "model_name")); !model.empty()) {
    pd.Smart["model_name"] = model;
    pd.Info.Model = model;
    pd.Info.Series = model2Series(model);
  }
  if (const Json* product = FindExact(&*identity.doc, "ata_additional_product_id");
      product != nullptr && product->is_string()) {
    pd.Smart["ata_additional_product_id"] = product->get<std::string>();
  }

  // Attributes. Exit bits such as "attribute at or below threshold" come with
  // a complete document, and those drives matter most; only output that is
  // not a document counts as a failed read.
  Query attributes = RunQuery(context, tool, *device, "-A");
  if (!attributes.run.error.ok()) {
    logger.Error("cmd exec : %s %s -j -A failed", {log::Error(attributes.run.error)});
    if (!attributes.doc.ok()) {
      pd.Smart["stat"] = d + " -A open timeout";
      return;
    }
  } else if (!attributes.doc.ok()) {
    pd.Smart["stat"] = d + " -A open timeout";
    logger.Error("json unmarshal data : %s %s -j -A failed", {log::Error(attributes.doc.status())});
    return;
  }
  if (std::optional<double> temperature =
          NumberOf(FindExact(FindExact(&*attributes.doc, "temperature"), "current"))) {
    pd.Smart["temperature"] = *temperature;
  }
  if (pd.Type == "SSD") ReadSsdAttributes(*attributes.doc, pd);
}

void LoadSmartInfo(const BoardContext& context, std::vector<Info>& infos) {
  const std::string tool = SmartToolPath(context);
  for (Info& info : infos) {
    if (info.Type == "nvme" || info.Type == "shannon") continue;
    for (PD& pd : info.PD) {
      if (pd.Stat == "Failed" || pd.Stat == "UBad") continue;
      getPdSmartInfo(context, tool, pd, info);
    }
  }
}

}  // namespace omra::hardware
