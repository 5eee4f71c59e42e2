// External commands with a time limit.
//
// Every child runs directly (no shell) as the leader of a process group of its
// own; its standard output is drained while it runs, and on time-out the whole
// group is killed with SIGKILL. No child is ever left unreaped.
// Thread-safe: calls are independent and may run concurrently.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "log/log.h"

namespace omra {

struct ExecResult {
  std::string output;  // standard output (partial after a time-out)
  absl::Status error;  // non-zero exit, death by signal, start failure or kill failure
};

// The seam through which boards, the port check and plugins run programs;
// tests substitute a fake that maps a command line to a recorded output.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual ExecResult Exec(std::chrono::milliseconds timeout, const std::string& name,
                          const std::vector<std::string>& args) const = 0;
};

class CMD : public CommandRunner {
 public:
  explicit CMD(log::Log logger) : logger_(std::move(logger)) {}
  // Runs name with args. On time-out logs "[CmdRunWithTimeout] timeout,
  // process:%s will be killed" (warn) and returns the output so far with the
  // kill's error (empty when the kill worked).
  ExecResult Exec(std::chrono::milliseconds timeout, const std::string& name,
                  const std::vector<std::string>& args) const override;

 private:
  log::Log logger_;
};

CMD NewCMD(log::Log logger);

// Starts name (looked up in PATH when it has no slash) with args as the leader
// of a new process group, standard input from /dev/null, standard output and
// error to the given descriptors (or /dev/null when -1). Start failures
// ("exec: not started: ...") are returned as errors. The caller must reap the
// child, for example through CmdRunWithTimeout.
absl::StatusOr<pid_t> StartInOwnGroup(const std::string& name,
                                      const std::vector<std::string>& args, int stdout_fd = -1,
                                      int stderr_fd = -1);

// Waits for an already started child `pid` (leader of its own process group).
// Returns (wait error, timed out). On time-out the group gets SIGKILL and the
// child is reaped in the background; the result is then (kill error, true).
std::pair<absl::Status, bool> CmdRunWithTimeout(pid_t pid, std::chrono::milliseconds timeout,
                                                int job_id);

// Longest single sleep while no descriptor can tell us that a child ended
// (kernels without pidfd): the child's exit is noticed within this time.
inline constexpr int kReapPollMs = 10;

// A waitpid status as an error value: OK for exit status 0, else "exit status
// N", "signal: <name in lower case>" or "wait status N".
absl::Status WaitStatusToError(int status);

// Whole-file readers.
absl::StatusOr<std::string> ToString(const std::string& path);
absl::StatusOr<std::string> ToTrimString(const std::string& path);

}  // namespace omra
