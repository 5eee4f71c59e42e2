#include "hardware/boards/shannon.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "hardware/boards/text_rules.h"
#include "hardware/tables.h"
#include "re2/re2.h"

namespace omra::hardware {
namespace {

// A normalised PCI address (domain:bus:device.function) that can be handed to
// lspci.
bool IsPciAddress(std::string_view address) {
  static const RE2 address_re(
      R"([0-9a-fA-F]{4,8}:[0-9a-fA-F]{2}:[0-9a-fA-F]{2}\.[0-9a-fA-F]{1,2})");
  return RE2::FullMatch(address, address_re);
}

template <typename T>
T NumberOrZero(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return T{};
  return value;
}

absl::Status ErrnoStatus(const std::string& what) { return absl::ErrnoToStatus(errno, what); }

// The entry names of `dir`, or an error naming the failing step.
struct Listing {
  std::vector<std::string> names;
  absl::Status open_error;
  absl::Status read_error;
};

Listing ListDirectory(const std::string& dir) {
  Listing listing;
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) {
    listing.open_error = ErrnoStatus("opendir " + dir);
    return listing;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(handle)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") listing.names.push_back(name);
    errno = 0;
  }
  if (errno != 0) listing.read_error = ErrnoStatus("readdir " + dir);
  ::closedir(handle);
  return listing;
}

}  // namespace

Shannon::Shannon(BoardContext context, std::string dev_dir)
    : RecordsBoard(std::move(context), BoardStyle::kShannon), dev_dir_(std::move(dev_dir)) {}

std::string Shannon::getBlockInfo(std::string_view name, std::string_view attribute) const {
  absl::StatusOr<std::string> text = ToTrimString(context().tools.sys_block + "/" +
                                                  std::string(name) + "/" + std::string(attribute));
  return text.ok() ? *text : std::string();
}

void Shannon::LoadBasicInfo() {
  static const RE2 card_re(R"(df[a-z]+$)");
  const log::Log& log = logger();
  Info controller;
  controller.Type = "shannon";

  Listing listing = ListDirectory(dev_dir_);
  if (!listing.open_error.ok()) {
    log.Error("open dir %s failed", {log::Error(listing.open_error)});
    return;
  }
  if (!listing.read_error.ok()) {
    log.Error("open dir %s read dirnames failed", {log::Error(listing.read_error)});
    return;
  }
  // Directory order is arbitrary; name order keeps the cards' order stable.
  std::sort(listing.names.begin(), listing.names.end());
  for (const std::string& name : listing.names) {
    if (!Contains(name, "df")) continue;
    const std::string path = dev_dir_ + "/" + name;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      log.Error("open dir %s stat failed", {log::Error(ErrnoStatus("stat " + path))});
      continue;
    }
    if (!S_ISBLK(st.st_mode) || !RE2::PartialMatch(name, card_re)) continue;

    PD pd;
    pd.Type = "SSD";
    pd.Protocol = "pcie";
    pd.Location = name;
    pd.Disk = "/dev/" + name;
    // The kernel counts block device sizes in 512-byte sectors.
    pd.Size = NumberOrZero<std::uint64_t>(getBlockInfo(name, "size")) * 512;
    pd.Info.LifeRemain = NumberOrZero<float>(getBlockInfo(name, "shannon/estimated_life_left"));
    pd.Info.SeuCrcError = NumberOrZero<std::int64_t>(getBlockInfo(name, "shannon/seu_crc_error"));
    pd.Info.SeuEccError = NumberOrZero<std::int64_t>(getBlockInfo(name, "shannon/seu_ecc_error"));
    pd.Stat = getBlockInfo(name, "shannon/access_mode");
    pd.SN = getBlockInfo(name, "shannon/serial_number");
    pd.Info.PciAddress = pciAddressFormat(getBlockInfo(name, "shannon/pci_info/pci_address"));
    pd.Info.Model = getBlockInfo(name, "shannon/model");
    pd.Info.Firmware = getBlockInfo(name, "shannon/firmware_version");
    pd.Info.Temperature = getBlockInfo(name, "shannon/temperature_int");
    pd.Info.Manufacture = model2Manufacture(pd.Info.Model);
    pd.Info.Series = model2Series(pd.Info.Model);

    // Without a usable address there is nothing to ask lspci; the card is
    // still reported.
    if (IsPciAddress(pd.Info.PciAddress)) {
      absl::StatusOr<PciDeviceDetail> device = LookupPciDevice(context(), pd.Info.PciAddress);
      if (!device.ok()) {
        log.Error("cmd exec : %s -v -s %s", {log::Error(device.status())});
        continue;
      }
      pd.Info.DriverName = device->DriverName();
    }
    pd.Health = Contains(pd.Stat, "readwrite");
    controller.PD.push_back(std::move(pd));
  }
  std::vector<Info> infos;
  infos.push_back(std::move(controller));
  Publish(std::move(infos));
}

std::unique_ptr<BoardCollector> NewShannon(BoardContext context) {
  return std::make_unique<Shannon>(std::move(context));
}

}  // namespace omra::hardware
