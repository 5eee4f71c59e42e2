#include "hardware/boards/nvme.h"

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "hardware/boards/json_fields.h"
#include "hardware/boards/text_rules.h"
#include "hardware/tables.h"
#include "re2/re2.h"

namespace omra::hardware {
namespace {

constexpr char kSysClassNvme[] = "/sys/class/nvme/";

PD DriveTemplate() {
  PD pd;
  pd.Type = "SSD";
  pd.Protocol = "pcie";
  pd.Stat = "N/A";
  pd.Health = true;
  pd.SN = "N/A";
  return pd;
}

// The controller name whose /sys/class/nvme link mentions `address`; the
// last such line wins; "" when none does or the name is not a controller's.
std::string ControllerName(std::string_view listing, std::string_view address) {
  static const RE2 name_re(R"(nvme\d+)");
  std::string name;
  for (std::string_view line : SplitAt(listing, "\n")) {
    if (!Contains(line, address)) continue;
    std::vector<std::string_view> fields = Fields(line);
    if (fields.empty()) continue;
    std::string_view target = fields.back();
    const std::size_t slash = target.rfind('/');
    if (slash != std::string_view::npos) target.remove_prefix(slash + 1);
    name = RE2::FullMatch(target, name_re) ? std::string(target) : std::string();
  }
  return name;
}

void ReadSmartLog(const Json& log, PD& pd) {
  pd.Info.AvailSpare = JsonText(ValueOr(FindExact(&log, "avail_spare")));
  pd.Info.CriticalWarning = JsonText(ValueOr(FindExact(&log, "critical_warning")));
  pd.Info.MediaErrors = JsonText(ValueOr(FindExact(&log, "media_errors")));
  if (std::optional<double> used = NumberOf(FindExact(&log, "percent_used"))) {
    pd.Info.LifeRemain = static_cast<float>(100 - *used);
  }
  if (std::optional<double> kelvin = NumberOf(FindExact(&log, "temperature"))) {
    // std::round rounds halves away from zero.
    const double celsius = std::round(*kelvin - 273.15);
    if (std::isfinite(celsius) && std::fabs(celsius) < 1e15) {
      pd.Info.Temperature = std::to_string(static_cast<std::int64_t>(celsius));
    }
  }
}

}  // namespace

bool NamespaceOf(std::string_view device_path, std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t at = device_path.find(name); at != std::string_view::npos;
       at = device_path.find(name, at + 1)) {
    const std::size_t next = at + name.size();
    if (next == device_path.size() || device_path[next] < '0' || device_path[next] > '9') {
      return true;
    }
  }
  return false;
}

NVME::NVME(BoardContext context) : RecordsBoard(std::move(context), BoardStyle::kNvme) {}

void NVME::LoadBasicInfo() {
  const BoardContext& ctx = context();
  const log::Log& log = logger();
  Info controller{.Type = "nvme", .CtrlID = "0"};

  ExecResult lspci = ctx.Run(ctx.tools.lspci, {});
  if (!lspci.error.ok()) {
    log.Error("cmd exec : %s failed", {log::Error(lspci.error)});
    return;
  }
  ExecResult links = ctx.Run("ls", {"-l", kSysClassNvme});
  if (!links.error.ok()) {
    log.Error("cmd exec : %s failed", {log::Error(links.error)});
    return;
  }
  ExecResult list = ctx.Run(ctx.tools.nvme, {"list", "-o", "json"});
  if (!list.error.ok()) {
    log.Error("cmd exec : %s %s failed", {log::Error(list.error)});
    return;
  }
  absl::StatusOr<Json> devices_doc = ParseJsonObject(list.output);
  if (!devices_doc.ok()) {
    log.Error("json unmarshal data : %s %s failed", {log::Error(devices_doc.status())});
    return;
  }
  const Json* devices = FindExact(&*devices_doc, "Devices");

  // Namespaces of one controller follow each other with the same index; only
  // the first is read. The remembered index carries over from one PCI
  // function to the next.
  std::int64_t remembered = -1;
  for (std::string_view line : SplitAt(lspci.output, "\n")) {
    if (!Contains(line, "Non-Volatile memory controller")) continue;
    const std::string address(line.substr(0, line.find(' ')));
    const std::string name = ControllerName(links.output, address);
    PD pd = DriveTemplate();
    pd.Location = address;
    pd.Info.PciAddress = pciAddressFormat(address);
    pd.Disk = name;

    absl::StatusOr<PciDeviceDetail> device = LookupPciDevice(ctx, address);
    if (!device.ok()) {
      log.Error("cmd exec : %s %s failed", {log::Error(device.status())});
      continue;
    }
    pd.Info.DriverName = device->DriverName();

    if (!name.empty() && devices != nullptr && devices->is_array()) {
      for (const Json& element : *devices) {
        if (!element.is_object()) continue;
        // An element without an index is never taken for a repeat.
        if (std::optional<std::int64_t> index = IntOf(FindExact(&element, "Index"))) {
          if (*index == remembered) continue;
          remembered = *index;
        }
        const std::string model = TextOf(FindExact(&element, "ModelNumber"));
        if (Contains(model, "vstor")) continue;
        const std::string path = TextOf(FindExact(&element, "DevicePath"));
        if (!NamespaceOf(path, name)) continue;

        if (std::optional<double> size = NumberOf(FindExact(&element, "PhysicalSize"));
            size && *size >= 0 && *size < 18446744073709551616.0) {
          pd.Size = static_cast<std::uint64_t>(*size);
        }
        pd.SN = JsonText(ValueOr(FindExact(&element, "SerialNumber")));
        pd.Info.Model = model;
        pd.Info.Firmware = JsonText(ValueOr(FindExact(&element, "Firmware")));
        pd.Info.Manufacture = model2Manufacture(model);
        pd.Info.Series = model2Series(model);

        ExecResult smart =
            IsDevicePath(path)
                ? ctx.Run(ctx.tools.nvme, {"smart-log", path, "-o", "json"})
                : ExecResult{"", absl::InvalidArgumentError("device path not under /dev: " + path)};
        if (!smart.error.ok()) {
          log.Error("cmd exec : %s smart-log %s -o json failed", {log::Error(smart.error)});
          continue;
        }
        absl::StatusOr<Json> smart_log = ParseJsonObject(smart.output);
        if (!smart_log.ok()) {
          log.Error("json unmarshal data : %s smart-log %s -o json failed",
                    {log::Error(smart_log.status())});
          continue;
        }
        ReadSmartLog(*smart_log, pd);
      }
    }
    controller.PD.push_back(std::move(pd));
  }
  std::vector<Info> infos;
  infos.push_back(std::move(controller));
  Publish(std::move(infos));
}

std::unique_ptr<BoardCollector> NewNVME(BoardContext context) {
  return std::make_unique<NVME>(std::move(context));
}

}  // namespace omra::hardware
