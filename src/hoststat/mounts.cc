#include "hoststat/mounts.h"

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

PartitionReader::PartitionReader(std::string root) : root_(std::move(root)) {}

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

absl::Status PartitionReader::Read(std::vector<Partition>* out) {
  out->clear();
  const DeviceResolver resolve = [this](const std::string& device, std::string_view major_minor) {
    return ResolveDevice(device, major_minor);
  };
  absl::Status last;
  for (const char* pid : {"/proc/1", "/proc/self"}) {
    absl::StatusOr<std::string_view> info =
        buf_.Read(JoinRoot(root_, std::string(pid) + "/mountinfo"));
    if (info.ok()) return ParseMountinfo(*info, resolve, out);
    last = info.status();
    absl::StatusOr<std::string_view> mounts =
        buf_.Read(JoinRoot(root_, std::string(pid) + "/mounts"));
    if (mounts.ok()) return ParseMounts(*mounts, out);
    last = mounts.status();
  }
  return last;
}

}  // namespace omra::hoststat
