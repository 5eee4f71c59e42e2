// The host's mount table, from <root>/proc/1/mountinfo with its fallbacks.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "hoststat/proc_file.h"

namespace omra::hoststat {

struct Partition {
  std::string device;
  std::string mountpoint;
  std::string fstype;
  std::vector<std::string> opts;

  bool operator==(const Partition&) const = default;
};

// Maps a mount's device to the name reported for it; gets the device as
// written in the table and the "major:minor" field of mountinfo.
using DeviceResolver =
    std::function<std::string(const std::string& device, std::string_view major_minor)>;

// Parses mountinfo: mount point (field 5) and device with their octal escapes
// decoded, options (field 6) split at ",", plus "bind" when the mount's root
// (field 4) is not "/"; after the " - " separator the file-system type and the
// device. Lines without the separator or with too few fields are skipped and
// reported in the returned error; the other lines are still appended to *out.
// `resolve` may be empty (devices are then kept as written).
absl::Status ParseMountinfo(std::string_view content, const DeviceResolver& resolve,
                            std::vector<Partition>* out);

// Parses the older /proc/<pid>/mounts form ("device mountpoint type options
// dump pass").
absl::Status ParseMounts(std::string_view content, std::vector<Partition>* out);

// Reads the mount table: /proc/1/mountinfo; when that cannot be read,
// /proc/1/mounts; then the same two files under /proc/self. A device under
// /dev/mapper/ becomes the target of its link (such as /dev/dm-0); /dev/root
// becomes /dev/ followed by the last element of the link
// /sys/dev/block/<major:minor>. Links are read under the root. No mount is
// filtered out. Thread-compatible.
class PartitionReader {
 public:
  explicit PartitionReader(std::string root = "/");
  // Replaces *out with what could be read; an error may come with a partial list.
  absl::Status Read(std::vector<Partition>* out);

  // The name a device is reported under (see above).
  std::string ResolveDevice(const std::string& device, std::string_view major_minor) const;

 private:
  const std::string root_;
  FileBuffer buf_;
};

}  // namespace omra::hoststat
