#include "hoststat/process.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "absl/status/status.h"
#include "hoststat/memory.h"

namespace omra::hoststat {
namespace {

// The layout getdents64 fills in.
struct LinuxDirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

bool StartsWithDigit(std::string_view name) {
  return !name.empty() && name[0] >= '0' && name[0] <= '9';
}

bool ParseInt(std::string_view text, std::int64_t* out) {
  if (text.empty()) return false;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// The value after "Key:" when line starts with it.
bool ValueOf(std::string_view line, std::string_view key, std::string_view* value) {
  if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 ||
      line[key.size()] != ':') {
    return false;
  }
  *value = TrimSpace(line.substr(key.size() + 1));
  return true;
}

}  // namespace

ProcStatus ParseProcStatus(std::string_view content) {
  ProcStatus out;
  while (!content.empty() && !(out.has_name && out.has_state && out.has_ppid)) {
    const std::string_view line = NextLine(&content);
    std::string_view value;
    if (!out.has_name && ValueOf(line, "Name", &value)) {
      out.name = value;
      out.has_name = true;
    } else if (!out.has_state && ValueOf(line, "State", &value)) {
      if (!value.empty()) {
        out.state = value[0];
        out.has_state = true;
      }
    } else if (!out.has_ppid && ValueOf(line, "PPid", &value)) {
      out.has_ppid = ParseInt(value, &out.ppid);
    }
  }
  return out;
}

absl::StatusOr<ProcStat> ParseProcStat(std::string_view content) {
  const std::size_t close = content.rfind(')');
  if (close == std::string_view::npos) return MalformedError("malformed stat", content);
  std::string_view rest = content.substr(close + 1);
  ProcStat out;
  // Field 3 (the state) is the first after the name.
  bool have_ppid = false, have_times = false, have_start = false;
  for (int field = 3;; ++field) {
    const std::string_view f = NextField(&rest);
    if (f.empty()) break;
    std::uint64_t u = 0;
    switch (field) {
      case 4:
        have_ppid = ParseInt(f, &out.ppid);
        break;
      case 14:
        have_times = ParseUint(f, &out.utime);
        break;
      case 15:
        have_times = have_times && ParseUint(f, &out.stime);
        break;
      case 22:
        have_start = ParseUint(f, &out.starttime);
        break;
      case 42:
        if (ParseUint(f, &u)) out.blkio = u;
        break;
      default:
        break;
    }
    if (field == 42) break;
  }
  if (!have_ppid || !have_times || !have_start) return MalformedError("malformed stat", content);
  return out;
}

std::string JoinCmdline(std::string_view raw) {
  std::string out;
  JoinCmdlineInto(raw, &out);
  return out;
}

void JoinCmdlineInto(std::string_view raw, std::string* out) {
  out->clear();
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string_view::npos) end = raw.size();
    if (end > start) {
      if (!out->empty()) out->push_back(' ');
      out->append(raw.substr(start, end - start));
    }
    start = end + 1;
  }
}

std::uint64_t ClockTicks() {
  static const std::uint64_t ticks = [] {
    const long n = ::sysconf(_SC_CLK_TCK);
    return n > 0 ? static_cast<std::uint64_t>(n) : 100;
  }();
  return ticks;
}

ProcessReader::ProcessReader(std::string root)
    : proc_(JoinRoot(root, "/proc")), dents_(32 * 1024) {}

const std::string& ProcessReader::PidPath(std::int32_t pid, std::string_view leaf) {
  char digits[16];
  const auto res = std::to_chars(digits, digits + sizeof(digits), pid);
  path_.assign(proc_);
  path_.push_back('/');
  path_.append(digits, res.ptr);
  path_.push_back('/');
  path_.append(leaf);
  return path_;
}

template <typename Fn>
absl::Status ProcessReader::ForEachEntry(const std::string& dir, Fn&& fn) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return absl::ErrnoToStatus(errno, "open " + dir);
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, dents_.data(), dents_.size());
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return absl::ErrnoToStatus(err, "readdirent " + dir);
    }
    if (n == 0) break;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const LinuxDirent64*>(dents_.data() + off);
      const std::string_view name(d->d_name);
      if (name != "." && name != "..") fn(name);
      off += d->d_reclen;
    }
  }
  ::close(fd);
  return absl::OkStatus();
}

absl::Status ProcessReader::Pids(std::vector<std::int32_t>* out) {
  out->clear();
  absl::Status s = ForEachEntry(proc_, [out](std::string_view name) {
    std::int64_t pid = 0;
    if (ParseInt(name, &pid) && pid > 0 && pid <= INT32_MAX) {
      out->push_back(static_cast<std::int32_t>(pid));
    }
  });
  std::sort(out->begin(), out->end());
  return s;
}

bool ProcessReader::Exists(std::int32_t pid) { return ::access(PidPath(pid, "").c_str(), F_OK) == 0; }

absl::Status ProcessReader::ThreadIds(std::int32_t pid, std::vector<std::int32_t>* tids) {
  return ForEachEntry(PidPath(pid, "task"), [tids](std::string_view name) {
    std::int64_t tid = 0;
    if (StartsWithDigit(name)) {
      // An entry that begins with a digit but is not a whole number still
      // counts, as a distinct id of its own (never the case on Linux).
      tids->push_back(ParseInt(name, &tid) ? static_cast<std::int32_t>(tid) : -1);
    }
  });
}

absl::StatusOr<std::string> ProcessReader::PidMax() {
  absl::StatusOr<std::string_view> text = buf_.Read(proc_ + "/sys/kernel/pid_max");
  if (!text.ok()) return text.status();
  std::string_view t = *text;
  while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  return std::string(TrimSpace(t));
}

absl::StatusOr<ProcStatus> ProcessReader::Status(std::int32_t pid) {
  absl::StatusOr<std::string_view> text = buf_.Read(PidPath(pid, "status"));
  if (!text.ok()) return text.status();
  return ParseProcStatus(*text);
}

absl::StatusOr<std::string> ProcessReader::Cmdline(std::int32_t pid) {
  absl::StatusOr<std::string_view> text = RawCmdline(pid);
  if (!text.ok()) return text.status();
  return JoinCmdline(*text);
}

absl::StatusOr<std::string_view> ProcessReader::RawCmdline(std::int32_t pid) {
  return buf_.Read(PidPath(pid, "cmdline"));
}

absl::StatusOr<ProcStat> ProcessReader::Stat(std::int32_t pid) {
  absl::StatusOr<std::string_view> text = buf_.Read(PidPath(pid, "stat"));
  if (!text.ok()) return text.status();
  return ParseProcStat(*text);
}

absl::StatusOr<std::uint64_t> ProcessReader::RssBytes(std::int32_t pid) {
  absl::StatusOr<std::string_view> text = buf_.Read(PidPath(pid, "statm"));
  if (!text.ok()) return text.status();
  std::string_view rest = *text;
  NextField(&rest);
  std::uint64_t pages = 0;
  if (!ParseUint(NextField(&rest), &pages)) return MalformedError("malformed statm", *text);
  return pages * PageSize();
}

absl::StatusOr<std::int32_t> ProcessReader::FdCount(std::int32_t pid) {
  std::int32_t n = 0;
  absl::Status s = ForEachEntry(PidPath(pid, "fd"), [&n](std::string_view) { ++n; });
  if (!s.ok()) return s;
  return n;
}

absl::StatusOr<std::uint64_t> ProcessReader::BootTime() {
  absl::StatusOr<std::string_view> text = buf_.Read(proc_ + "/stat");
  if (!text.ok()) return text.status();
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::string_view line = NextLine(&rest);
    if (NextField(&line) != "btime") continue;
    std::uint64_t v = 0;
    if (ParseUint(NextField(&line), &v)) return v;
    break;
  }
  return absl::NotFoundError("btime not found in " + proc_ + "/stat");
}

absl::StatusOr<std::uint64_t> ProcessReader::MemTotal() {
  absl::StatusOr<std::string_view> text = buf_.Read(proc_ + "/meminfo");
  if (!text.ok()) return text.status();
  absl::StatusOr<Meminfo> info = ParseMeminfo(*text);
  if (!info.ok()) return info.status();
  return info->mem_total;
}

}  // namespace omra::hoststat
