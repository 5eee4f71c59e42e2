// Running one plugin script with a time limit and bounded output capture.
//
// The script runs directly (no shell, no arguments) as the leader of a new
// process group, with the agent's working directory and environment and its
// standard output and error drained into memory while it runs. On time-out,
// or when standard output grows past its bound, the whole group is killed.
// Thread-safe: calls are independent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "log/log.h"

namespace omra::plugins {

struct OutputLimits {
  // Standard output past this many bytes ends the run like an overrun.
  std::size_t max_stdout = std::size_t{4} << 20;
  // Standard error is kept up to this many bytes; the rest is read and dropped.
  std::size_t max_stderr = std::size_t{64} << 10;
};

// A child already started in a process group of its own, with its standard
// output and error connected to the read ends given here (owned: closed by
// PluginCmdRunWithTimeout).
struct StartedCommand {
  pid_t pid = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::string path;  // for log entries
};

struct PluginCommandResult {
  absl::Status error;       // wait error, or the kill's error after an overrun
  bool timed_out = false;   // the group was killed for time or output size
  bool overflowed = false;  // ... and it was for output size
  std::string stdout_text;
  std::string stderr_text;  // at most max_stderr bytes
};

// Waits for the child and drains its output until it has ended and every
// writer of its pipes is gone, or until the time limit. On time-out logs
// "command exec timeout, wait killed" (warn, field "process"), kills the group
// and, when the kill fails, logs "kill process failed" (error, fields "error"
// and "process"). An overlong standard output is logged as "plugin output
// exceeds limit, process killed" and ends the run the same way. The child is
// always reaped, in the background after a kill. job_id is not used.
PluginCommandResult PluginCmdRunWithTimeout(StartedCommand command,
                                            std::chrono::milliseconds timeout, int job_id,
                                            const OutputLimits& limits, const log::Log& logger);

// Starts path with pipes for its standard output and error. A path without
// "/" means the file in the working directory, never a program found through
// PATH. Fails when the pipes cannot be made or the program cannot be started.
[[nodiscard]] absl::StatusOr<StartedCommand> StartPluginScript(const std::string& path);

}  // namespace omra::plugins
