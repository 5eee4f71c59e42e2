#include "cgroup/cgroup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/command.h"

namespace omra::cgroup {
namespace {

constexpr std::int64_t kDefaultMemoryMib = 1000;
constexpr std::int64_t kMib = 1048576;
constexpr int kOomCommandTimeoutSeconds = 3;

std::string ErrnoText(int err) { return std::strerror(err); }

// Writes `text` as the whole content of `path` (created 0644 when missing).
// Control files report a rejected value from write(), so its error counts.
absl::Status WriteFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    return absl::InternalError("open " + path + ": " + ErrnoText(err));
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return absl::InternalError("write " + path + ": " + ErrnoText(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    return absl::InternalError("close " + path + ": " + ErrnoText(err));
  }
  return absl::OkStatus();
}

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  return a.back() == '/' ? a + b : a + "/" + b;
}

std::vector<std::string_view> SplitBlanks(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t blank = line.find(' ', start);
    fields.push_back(line.substr(start, blank == std::string_view::npos ? blank : blank - start));
    if (blank == std::string_view::npos) return fields;
    start = blank + 1;
  }
}

// The mount table writes blanks, tabs, line breaks and backslashes inside a
// field as three-digit octal escapes ("\040").
std::string Unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto oct = [](char c) { return c >= '0' && c <= '7'; };
      if (oct(field[i + 1]) && oct(field[i + 2]) && oct(field[i + 3])) {
        out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                        (field[i + 3] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::int64_t MemoryBytes(std::int64_t memory_mib) {
  if (memory_mib == 0) memory_mib = kDefaultMemoryMib;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / kMib;
  if (memory_mib > kMax) return std::numeric_limits<std::int64_t>::max();
  if (memory_mib < -kMax) return std::numeric_limits<std::int64_t>::min();
  return memory_mib * kMib;
}

std::int64_t CpuQuota(double cpu) {
  if (cpu == 0) cpu = 1;
  const double quota = static_cast<double>(kCpuPeriodUs) * cpu;
  // Out-of-range values (a hostile setting) are clamped rather than left to
  // an undefined conversion; the kernel then rejects or caps them.
  if (!(quota < 9.2e18)) return std::numeric_limits<std::int64_t>::max();
  if (!(quota > -9.2e18)) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(quota);
}

template <typename Fn>
void Attempt(Fn fn) {
  for (int i = 0; i < kAttempts; ++i) {
    if (fn().ok()) return;
  }
}

}  // namespace

absl::StatusOr<std::string> ReadLine(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) {
    if (in.eof()) return absl::OutOfRangeError("EOF");
    return absl::DataLossError("read failed");
  }
  return line;
}

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

Cgroup::Cgroup(log::Log logger, Options options)
    : logger_(std::move(logger)), options_(std::move(options)) {}

void Cgroup::StartControl(bool enable, std::int64_t memory_mib, double cpu) {
  if (!enable) return;
  if (!findCgroupMountPath().ok()) return;
  const pid_t pid = options_.pid();
  const std::int64_t quota = CpuQuota(cpu);
  const std::int64_t bytes = MemoryBytes(memory_mib);
  if (hierarchy_ == Hierarchy::kV1) {
    ApplyV1(pid, quota, bytes);
  } else {
    ApplyUnified(pid, quota, bytes);
  }
}

void Cgroup::ApplyV1(pid_t pid, std::int64_t quota, std::int64_t bytes) {
  const std::string cpu_dir = Join(Join(cgroup_root_, "cpu"), kGroupName);
  Attempt([&] { return LimitCpu(cpu_dir, pid, kCpuPeriodUs, quota); });
  const std::string memory_dir = Join(Join(cgroup_root_, "memory"), kGroupName);
  Attempt([&] { return LimitMemory(memory_dir, pid, bytes); });
}

void Cgroup::ApplyUnified(pid_t pid, std::int64_t quota, std::int64_t bytes) {
  const std::string dir = Join(cgroup_root_, kGroupName);
  // A controller that cannot be enabled shows up as a failed limit below.
  (void)EnableController(cgroup_root_, "cpu");
  (void)EnableController(cgroup_root_, "memory");
  Attempt([&] { return LimitCpuMax(dir, pid, kCpuPeriodUs, quota); });
  Attempt([&] { return LimitMemoryMax(dir, pid, bytes); });
}

absl::Status Cgroup::findCgroupMountPath() {
  absl::StatusOr<std::string> content = ToString(options_.mounts_path);
  if (!content.ok()) {
    logger_.Error("cgroup read /proc/self/mounts failed:", {log::Error(content.status())});
    return content.status();
  }
  std::istringstream in(*content);
  std::string unified;
  for (;;) {
    absl::StatusOr<std::string> line = ReadLine(in);
    if (!line.ok()) {
      if (absl::IsOutOfRange(line.status())) break;
      logger_.Error("cgroup readline /proc/self/mounts failed:", {log::Error(line.status())});
      return line.status();
    }
    const std::vector<std::string_view> fields = SplitBlanks(*line);
    if (fields.size() < 3) continue;
    if (fields[2] == "cgroup") {
      const std::string mount_point = Unescape(fields[1]);
      const std::size_t slash = mount_point.rfind('/');
      cgroup_root_ = slash == std::string::npos ? mount_point : mount_point.substr(0, slash);
      hierarchy_ = Hierarchy::kV1;
      logger_.Info("find cgroup path", {log::String("path", cgroup_root_)});
      return absl::OkStatus();
    }
    if (fields[2] == "cgroup2" && unified.empty()) unified = Unescape(fields[1]);
  }
  if (unified.empty()) return absl::NotFoundError("cgroup is not mount");
  cgroup_root_ = unified;
  hierarchy_ = Hierarchy::kUnified;
  logger_.Info("find cgroup path",
               {log::String("path", cgroup_root_), log::String("hierarchy", "cgroup2")});
  return absl::OkStatus();
}

absl::Status Cgroup::MakeDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    absl::Status status = absl::InternalError("mkdir " + dir + ": " + ec.message());
    logger_.Error("dir not exist", {log::Error(status), log::String("value", dir)});
    return status;
  }
  return absl::OkStatus();
}

absl::Status Cgroup::JoinGroup(const std::string& dir, pid_t pid) {
  absl::Status status = WriteFile(Join(dir, MEMORY_PROC_FILE), std::to_string(pid));
  if (!status.ok()) {
    logger_.Error("cgroup add mempry procs fialed", {log::Error(status), log::Int("pid", pid)});
  }
  return status;
}

absl::Status Cgroup::LimitCpu(const std::string& dir, pid_t pid, std::int64_t period,
                              std::int64_t quota) {
  if (absl::Status s = MakeDir(dir); !s.ok()) return s;
  if (absl::Status s = WriteFile(Join(dir, kCpuPeriodFile), std::to_string(period)); !s.ok()) {
    logger_.Error("cgroup limit cpu cfs_period_us fialed",
                  {log::Error(s), log::Int("vlaue", period)});
    return s;
  }
  if (absl::Status s = WriteFile(Join(dir, kCpuQuotaFile), std::to_string(quota)); !s.ok()) {
    logger_.Error("cgroup limit cpu cfs_quoto_us failed", {log::Error(s), log::Int("value", quota)});
    return s;
  }
  return JoinGroup(dir, pid);
}

absl::Status Cgroup::LimitMemory(const std::string& dir, pid_t pid, std::int64_t bytes) {
  if (absl::Status s = MakeDir(dir); !s.ok()) return s;
  if (absl::Status s = WriteFile(Join(dir, MEMORY_LIMIT_FILE), std::to_string(bytes)); !s.ok()) {
    logger_.Error("cgroup limit memory limit_in_bytes fialed",
                  {log::Error(s), log::Int("vlaue", bytes)});
    return s;
  }
  if (absl::Status s = JoinGroup(dir, pid); !s.ok()) return s;
  // The path is quoted so that the shell takes it as one word, whatever the
  // mount point holds.
  return RunCmd("echo 1 > " + ShellQuote(Join(dir, OOM_FILE)), kOomCommandTimeoutSeconds);
}

absl::Status Cgroup::EnableController(const std::string& parent, const std::string& controller) {
  const std::string path = Join(parent, kSubtreeControlFile);
  absl::StatusOr<std::string> enabled = ToString(path);
  if (enabled.ok()) {
    std::istringstream words(*enabled);
    for (std::string word; words >> word;) {
      if (word == controller) return absl::OkStatus();
    }
  }
  absl::Status status = WriteFile(path, "+" + controller);
  if (!status.ok()) {
    logger_.Error("cgroup enable controller failed",
                  {log::Error(status), log::String("controller", controller)});
  }
  return status;
}

absl::Status Cgroup::LimitCpuMax(const std::string& dir, pid_t pid, std::int64_t period,
                                 std::int64_t quota) {
  if (absl::Status s = MakeDir(dir); !s.ok()) return s;
  const std::string value = std::to_string(quota) + " " + std::to_string(period);
  if (absl::Status s = WriteFile(Join(dir, kCpuMaxFile), value); !s.ok()) {
    logger_.Error("cgroup limit cpu cpu.max failed", {log::Error(s), log::String("value", value)});
    return s;
  }
  return JoinGroup(dir, pid);
}

absl::Status Cgroup::LimitMemoryMax(const std::string& dir, pid_t pid, std::int64_t bytes) {
  if (absl::Status s = MakeDir(dir); !s.ok()) return s;
  if (absl::Status s = WriteFile(Join(dir, kMemoryMaxFile), std::to_string(bytes)); !s.ok()) {
    logger_.Error("cgroup limit memory memory.max failed",
                  {log::Error(s), log::Int("value", bytes)});
    return s;
  }
  return JoinGroup(dir, pid);
}

absl::Status Cgroup::RunCmd(const std::string& command, int timeout_seconds) {
  absl::StatusOr<pid_t> pid = StartInOwnGroup("sh", {"-c", command});
  if (!pid.ok()) {
    logger_.Error("exec cmd failed", {log::Error(pid.status()), log::String("cmd", command)});
    return pid.status();
  }
  auto [status, timed_out] = CmdRunWithTimeout(*pid, timeout_seconds * options_.second, 0);
  if (timed_out) {
    logger_.Error("run cmd timeout,killed", {log::String("cmd", command)});
    return absl::DeadlineExceededError("cmd timeout: " + command);
  }
  if (!status.ok()) {
    logger_.Info("run cmd fialed", {log::String("cmd", command), log::Error(status)});
  }
  return status;
}

void StartControl(bool enable, std::int64_t memory_mib, double cpu) {
  Cgroup(log::Logger()).StartControl(enable, memory_mib, cpu);
}

}  // namespace omra::cgroup
