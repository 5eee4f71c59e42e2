// The host's mount table, from <root>/proc/1/mountinfo with its fallbacks.
#pragma once

#include <cstdint>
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
// /sys/dev/block/<major:minor>. Links are read under the root, on every Read.
// No mount is filtered out.
//
// Reading and parsing the table costs far more than the rest of a disk usage
// cycle, and the table rarely changes. So when /proc/1/mountinfo is the
// kernel's (on a proc file system), the reader keeps it open: the kernel
// reports every change of the namespace's mount table to poll(2) (mount,
// unmount, remount, propagation), and until it does the table parsed last is
// the table. The file is opened again when /proc/1/ns/mnt names another
// namespace (where that link may be examined: a container may read pid 1's
// mount table but not its namespace links; pid 1 changes its namespace only
// by its own unshare or setns, which init programs do not do). Tables holding a file system whose device text the file system
// itself writes at every read (btrfs, bcachefs: it follows device removal)
// are read every time, as are files that are not the kernel's. Read returns
// what a fresh read would. Thread-compatible.
class PartitionReader {
 public:
  explicit PartitionReader(std::string root = "/");
  ~PartitionReader();
  PartitionReader(const PartitionReader&) = delete;
  PartitionReader& operator=(const PartitionReader&) = delete;

  // Replaces *out with what could be read; an error may come with a partial list.
  absl::Status Read(std::vector<Partition>* out);

  // The name a device is reported under (see above).
  std::string ResolveDevice(const std::string& device, std::string_view major_minor) const;

  // How many times the table was read and parsed (the rest reused it).
  std::uint64_t TableReads() const { return table_reads_; }

 private:
  // Whether the table parsed last is still the table: it came from the kept
  // file, whose namespace is still pid 1's and for which poll reports no change.
  bool KeptTableCurrent();
  // Reads and parses the first readable table into table_, keeping
  // /proc/1/mountinfo open when it qualifies (see above).
  void ReadTable();
  void CloseKept();

  const std::string root_;
  const std::string mountinfo_path_;  // <root>/proc/1/mountinfo
  const std::string ns_path_;         // <root>/proc/1/ns/mnt
  FileBuffer buf_;
  int kept_fd_ = -1;             // the open /proc/1/mountinfo, or -1
  bool kept_ns_known_ = false;   // whether the namespace it shows could be examined
  std::uint64_t kept_ns_ = 0;    // if so, its inode
  std::uint64_t kept_ns_dev_ = 0;
  // The table read last: entries with their devices as written and, from a
  // mountinfo file, the "major:minor" field of each; its error; whether its
  // devices are resolved (not those of a mounts file).
  std::vector<Partition> table_;
  std::vector<std::string> major_minor_;
  absl::Status table_status_;
  bool resolve_ = true;
  std::uint64_t table_reads_ = 0;
};

}  // namespace omra::hoststat
