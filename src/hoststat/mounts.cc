#include "hoststat/mounts.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace omra::hoststat {
namespace {

void SplitOptions(std::string_view text, std::vector<std::string>* opts) {
  opts->clear();
  while (true) {
    const std::size_t comma = text.find(',');
    opts->emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

absl::Status LineError(std::string_view file, std::size_t line_no, std::string_view line) {
  return MalformedError(std::string(file) + " line " + std::to_string(line_no) + ": malformed",
                        line);
}

// readlink(2) of root + path; empty when it is not a readable link.
std::string ReadLink(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// Calls parse(line) for every non-blank line of a mount table; parse returns
// false for a malformed line, which is skipped and reported (the first one)
// as "<file> line <n>: malformed "<line>"".
template <typename Parse>
absl::Status ForEachMountLine(std::string_view content, std::string_view file, Parse&& parse) {
  absl::Status status;
  std::size_t line_no = 0;
  while (!content.empty()) {
    const std::string_view line = NextLine(&content);
    ++line_no;
    if (TrimSpace(line).empty() || parse(line)) continue;
    if (status.ok()) status = LineError(file, line_no, line);
  }
  return status;
}

}  // namespace

absl::Status ParseMountinfo(std::string_view content, const DeviceResolver& resolve,
                            std::vector<Partition>* out) {
  return ForEachMountLine(content, "mountinfo", [&](std::string_view rest) {
    std::string_view fields[6];
    for (std::string_view& f : fields) f = NextField(&rest);
    // Optional fields ("shared:1", "master:2", ...) run up to the lone "-".
    std::string_view f = NextField(&rest);
    while (!f.empty() && f != "-") f = NextField(&rest);
    const std::string_view fstype = NextField(&rest);
    const std::string_view source = NextField(&rest);
    if (fields[5].empty() || f != "-" || fstype.empty() || source.empty()) return false;
    Partition& p = out->emplace_back();
    p.mountpoint = UnescapeOctal(fields[4]);
    SplitOptions(fields[5], &p.opts);
    if (fields[3] != "/") p.opts.emplace_back("bind");
    p.fstype.assign(fstype);
    p.device = UnescapeOctal(source);
    if (resolve) p.device = resolve(p.device, fields[2]);
    return true;
  });
}

absl::Status ParseMounts(std::string_view content, std::vector<Partition>* out) {
  return ForEachMountLine(content, "mounts", [&](std::string_view rest) {
    const std::string_view device = NextField(&rest);
    const std::string_view mountpoint = NextField(&rest);
    const std::string_view fstype = NextField(&rest);
    const std::string_view options = NextField(&rest);
    if (options.empty()) return false;
    Partition& p = out->emplace_back();
    p.device = UnescapeOctal(device);
    p.mountpoint = UnescapeOctal(mountpoint);
    p.fstype.assign(fstype);
    SplitOptions(options, &p.opts);
    return true;
  });
}

PartitionReader::PartitionReader(std::string root)
    : root_(std::move(root)),
      mountinfo_path_(JoinRoot(root_, "/proc/1/mountinfo")),
      ns_path_(JoinRoot(root_, "/proc/1/ns/mnt")) {}

PartitionReader::~PartitionReader() { CloseKept(); }

void PartitionReader::CloseKept() {
  if (kept_fd_ >= 0) ::close(kept_fd_);
  kept_fd_ = -1;
}

std::string PartitionReader::ResolveDevice(const std::string& device,
                                           std::string_view major_minor) const {
  namespace fs = std::filesystem;
  if (device.starts_with("/dev/mapper/")) {
    const std::string target = ReadLink(JoinRoot(root_, device));
    if (target.empty()) return device;
    if (target.front() == '/') return fs::path(target).lexically_normal().string();
    return (fs::path(device).parent_path() / target).lexically_normal().string();
  }
  if (device == "/dev/root" && !major_minor.empty()) {
    const std::string target =
        ReadLink(JoinRoot(root_, "/sys/dev/block/" + std::string(major_minor)));
    const std::string name = fs::path(target).filename().string();
    if (name.empty()) return device;
    return "/dev/" + name;
  }
  return device;
}

bool PartitionReader::KeptTableCurrent() {
  if (kept_fd_ < 0) return false;
  if (kept_ns_known_) {
    struct stat ns {};
    if (::stat(ns_path_.c_str(), &ns) != 0 || ns.st_ino != kept_ns_ || ns.st_dev != kept_ns_dev_) {
      return false;
    }
  }
  // The kernel marks a change with POLLERR | POLLPRI, once per poll after it.
  pollfd p{kept_fd_, POLLPRI, 0};
  const int rc = ::poll(&p, 1, 0);
  return rc == 0 || (rc == 1 && (p.revents & (POLLERR | POLLPRI | POLLNVAL)) == 0);
}

void PartitionReader::ReadTable() {
  CloseKept();
  ++table_reads_;
  table_.clear();
  major_minor_.clear();
  resolve_ = true;
  // Devices are kept as written here and resolved on every Read.
  const DeviceResolver keep = [this](const std::string& device, std::string_view major_minor) {
    major_minor_.emplace_back(major_minor);
    return device;
  };
  // The first choice is opened here, so that it can be kept. The namespace
  // is looked at before the open and the file notes the table's change count
  // when opened: a change of either after that point is seen at the next
  // Read, so the worst case is one read too many.
  struct stat ns {};
  const bool ns_known = ::stat(ns_path_.c_str(), &ns) == 0;
  const int fd = ::open(mountinfo_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    absl::StatusOr<std::string_view> info = buf_.ReadOpen(fd, mountinfo_path_);
    if (info.ok()) {
      table_status_ = ParseMountinfo(*info, keep, &table_);
      struct statfs fs {};
      bool keepable = ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
      for (const Partition& p : table_) {
        if (p.fstype == "btrfs" || p.fstype == "bcachefs") keepable = false;
      }
      if (keepable) {
        kept_fd_ = fd;
        kept_ns_known_ = ns_known;
        kept_ns_ = ns.st_ino;
        kept_ns_dev_ = ns.st_dev;
      } else {
        ::close(fd);
      }
      return;
    }
    ::close(fd);
    table_status_ = info.status();
  } else {
    table_status_ = absl::ErrnoToStatus(errno, "open " + mountinfo_path_);
  }
  const std::pair<const char*, bool> files[] = {
      {"/proc/1/mounts", false}, {"/proc/self/mountinfo", true}, {"/proc/self/mounts", false}};
  for (const auto& [path, mountinfo] : files) {
    absl::StatusOr<std::string_view> content = buf_.Read(JoinRoot(root_, path));
    if (!content.ok()) {
      table_status_ = content.status();
      continue;
    }
    if (mountinfo) {
      table_status_ = ParseMountinfo(*content, keep, &table_);
    } else {
      table_status_ = ParseMounts(*content, &table_);
      resolve_ = false;  // the older form is reported as written
    }
    return;
  }
}

absl::Status PartitionReader::Read(std::vector<Partition>* out) {
  if (!KeptTableCurrent()) ReadTable();
  out->assign(table_.begin(), table_.end());
  for (std::size_t i = 0; resolve_ && i < out->size(); ++i) {
    Partition& p = (*out)[i];
    if (p.device.starts_with("/dev/mapper/") || p.device == "/dev/root") {
      p.device = ResolveDevice(p.device, major_minor_[i]);
    }
  }
  return table_status_;
}

}  // namespace omra::hoststat
