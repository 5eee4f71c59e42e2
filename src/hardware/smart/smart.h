// The SMART reader: completes physical drive records with what smartctl
// reports in JSON mode, reaching drives behind a RAID controller through the
// controller's pass-through.
//
// Up to three smartctl runs per drive (health " -j -H", identity " -j -i",
// attributes " -j -A"), each under the context's time limit, plus, for HP and
// non-PM8060 PMC controllers, one identity run per candidate pass-through
// index. Every failure is logged and recorded in the drive's SMART "stat"; the
// reader never throws for bad tool output. Not thread-safe: call from the
// loading task on records it owns (a copy that is published afterwards).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hardware/board.h"
#include "hardware/boards/json_fields.h"
#include "hardware/records.h"

namespace omra::hardware {

// How one drive is addressed: `text` is the argument text as it appears in
// log messages and SMART "stat" texts ("-d megaraid,3 /dev/sda"), `args` the
// same words as separate arguments. The words are built one by one, never by
// splitting text, so a device path cannot turn into extra options.
struct SmartDevice {
  std::string text;
  std::vector<std::string> args;
};

// The SMART tool: context.tools.smartctl when it can be examined, else that
// path + ".bak".
std::string SmartToolPath(const BoardContext& context);

// The device argument for `pd` on controller `info` without running
// anything; nullopt for the controller types that need the pass-through index
// search ("pmc" without "PM8060" in "Controller Model", "hp_hba", "hp_raid")
// and when no argument can be formed (no block device on "lsi_hba", no device
// id behind a RAID controller, a device path that is not absolute).
std::optional<SmartDevice> DirectSmartDevice(const PD& pd, const Info& info);

// True for the controller types whose drives are found by the cciss index
// search.
bool NeedsPassThroughSearch(const Info& info);

// Reads one drive and updates `pd` in place: its SMART record, and SN, Model
// and Series of its PdInfo (see the .cc for the steps).
void getPdSmartInfo(const BoardContext& context, const std::string& tool, PD& pd, const Info& info);

// Reads every drive that is not "Failed" or "UBad" of every controller except
// "nvme" and "shannon" controllers, in order.
void LoadSmartInfo(const BoardContext& context, std::vector<Info>& infos);

// Files the "ata_smart_attributes" "table" entries of an attribute document
// under their names, applying the renames (see the .cc); later entries win.
std::map<std::string, Json, std::less<>> SmartAttributeIndex(const Json& attributes_doc);

}  // namespace omra::hardware
