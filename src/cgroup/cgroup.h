// The agent's own resource limits: a control group "dezezezuzavez" with a CPU
// quota and a memory limit, applied once at startup.
//
// On hosts with a version 1 hierarchy (a mount of type "cgroup") the group is
// created under the "cpu" and "memory" controllers, the memory group's
// out-of-memory killer is turned off, and the agent joins both. On hosts that
// mount only the unified hierarchy ("cgroup2") the group is created under the
// unified root, the "cpu" and "memory" controllers are enabled in the root's
// "cgroup.subtree_control" when they are not yet, and "cpu.max" and
// "memory.max" carry the same limits. Every failure is logged where it
// happens and ends only that step: the agent then runs without that limit.
//
// The mount table path, the process id and the length of RunCmd's second are
// options, so tests run on a temporary tree. Thread-compatible: one caller at
// a time per instance (startup uses one instance once).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "log/log.h"

namespace omra::cgroup {

inline constexpr char kGroupName[] = "dezezezuzavez";
inline constexpr char kCpuPeriodFile[] = "cpu.cfs_period_us";
inline constexpr char kCpuQuotaFile[] = "cpu.cfs_quota_us";
inline constexpr char MEMORY_PROC_FILE[] = "cgroup.procs";
inline constexpr char MEMORY_LIMIT_FILE[] = "memory.limit_in_bytes";
inline constexpr char OOM_FILE[] = "memory.oom_control";
// Unified hierarchy.
inline constexpr char kCpuMaxFile[] = "cpu.max";
inline constexpr char kMemoryMaxFile[] = "memory.max";
inline constexpr char kSubtreeControlFile[] = "cgroup.subtree_control";

inline constexpr std::int64_t kCpuPeriodUs = 10000;
inline constexpr int kAttempts = 3;

enum class Hierarchy { kNone, kV1, kUnified };

struct Options {
  std::string mounts_path = "/proc/self/mounts";
  std::function<pid_t()> pid = [] { return ::getpid(); };
  // One second of RunCmd's time-out (shorter in tests).
  std::chrono::milliseconds second = std::chrono::seconds(1);
};

class Cgroup {
 public:
  explicit Cgroup(log::Log logger, Options options = {});

  // Applies the limits: nothing at all when `enable` is false. cpu 0 means one
  // core (quota = 10000 µs × cpu per 10000 µs period, truncated), memory 0
  // means 1000 MiB. Each limit is tried up to three times in a row; a failed
  // CPU limit does not keep the memory limit from being tried.
  void StartControl(bool enable, std::int64_t memory_mib, double cpu);

  // Reads the mount table and sets Root(): for the first mount of type
  // "cgroup", its mount point up to the last "/" (logged as "find cgroup
  // path"); failing that, the mount point of the first "cgroup2" mount.
  // "cgroup is not mount" when neither exists.
  absl::Status findCgroupMountPath();
  const std::string& Root() const { return cgroup_root_; }
  Hierarchy hierarchy() const { return hierarchy_; }

  // Version 1: creates `dir`, writes the period, the quota and the pid.
  absl::Status LimitCpu(const std::string& dir, pid_t pid, std::int64_t period,
                        std::int64_t quota);
  // Version 1: creates `dir`, writes the limit and the pid, then turns the
  // group's out-of-memory killer off through the shell.
  absl::Status LimitMemory(const std::string& dir, pid_t pid, std::int64_t bytes);
  // Unified: enables `controller` for the children of `parent` unless it is
  // already listed in the parent's "cgroup.subtree_control".
  absl::Status EnableController(const std::string& parent, const std::string& controller);
  // Unified: creates `dir`, writes "<quota> <period>" to "cpu.max" and the pid.
  absl::Status LimitCpuMax(const std::string& dir, pid_t pid, std::int64_t period,
                           std::int64_t quota);
  // Unified: creates `dir`, writes the limit to "memory.max" and the pid.
  absl::Status LimitMemoryMax(const std::string& dir, pid_t pid, std::int64_t bytes);

  // Runs "sh -c command"; the shell and everything it started are killed when
  // it has not ended after timeout_seconds.
  absl::Status RunCmd(const std::string& command, int timeout_seconds);

 private:
  void ApplyV1(pid_t pid, std::int64_t quota, std::int64_t bytes);
  void ApplyUnified(pid_t pid, std::int64_t quota, std::int64_t bytes);
  absl::Status MakeDir(const std::string& dir);
  absl::Status JoinGroup(const std::string& dir, pid_t pid);

  const log::Log logger_;
  const Options options_;
  std::string cgroup_root_;
  Hierarchy hierarchy_ = Hierarchy::kNone;
};

// One whole line of `in` without its line end, however long. OutOfRange("EOF")
// at the end of the input; a last line without a line end is still returned.
absl::StatusOr<std::string> ReadLine(std::istream& in);

// `text` as one shell word in single quotes.
std::string ShellQuote(const std::string& text);

// The limits of the configuration, applied with the process-wide logger.
void StartControl(bool enable, std::int64_t memory_mib, double cpu);

}  // namespace omra::cgroup
