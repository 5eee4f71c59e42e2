#include "plugins/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "absl/strings/str_cat.h"
#include "base/command.h"

namespace omra::plugins {
namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(int err) { return std::strerror(err); }

// One output pipe of the child and what has been kept of it.
struct Stream {
  int fd = -1;
  std::string* text = nullptr;
  std::size_t keep = 0;        // bytes kept at most
  bool overflow_ends = false;  // more than `keep` bytes ends the run

  // Reads what is there. Returns false when the stream went past a bound that
  // ends the run.
  bool Drain() {
    char buf[16384];
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
      ::close(fd);
      fd = -1;
      return true;
    }
    const std::size_t got = static_cast<std::size_t>(n);
    if (text->size() + got > keep) {
      if (overflow_ends) return false;
      text->append(buf, keep - text->size());
      return true;
    }
    text->append(buf, got);
    return true;
  }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

int RemainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

}  // namespace

absl::StatusOr<StartedCommand> StartPluginScript(const std::string& path) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return absl::ResourceExhaustedError(absl::StrCat("pipe: ", ErrnoText(errno)));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return absl::ResourceExhaustedError(absl::StrCat("pipe: ", ErrnoText(e)));
  }
  // The script checked in the plugin directory is the one run: a bare name
  // must not be looked up in PATH.
  const std::string program = path.find('/') == std::string::npos ? "./" + path : path;
  absl::StatusOr<pid_t> pid = StartInOwnGroup(program, {}, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  if (!pid.ok()) {
    ::close(out[0]);
    ::close(err[0]);
    return pid.status();
  }
  return StartedCommand{*pid, out[0], err[0], path};
}

PluginCommandResult PluginCmdRunWithTimeout(StartedCommand command,
                                            std::chrono::milliseconds timeout, int /*job_id*/,
                                            const OutputLimits& limits, const log::Log& logger) {
  PluginCommandResult result;
  const auto deadline = Clock::now() + timeout;
  const pid_t pid = command.pid;
  Stream streams[2] = {{command.stdout_fd, &result.stdout_text, limits.max_stdout, true},
                       {command.stderr_fd, &result.stderr_text, limits.max_stderr, false}};

  int pidfd = -1;
#ifdef SYS_pidfd_open
  pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
  bool reaped = false;
  absl::Status wait_error;
  auto try_reap = [&] {
    if (reaped) return;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return;
    reaped = true;
    wait_error = r == pid ? WaitStatusToError(status)
                          : absl::InternalError(absl::StrCat("wait: ", ErrnoText(errno)));
  };

  // Run until the child has ended and its pipes are closed (a background
  // process it left holding them keeps the run going), or until time is up
  // or standard output grows too large.
  bool done = false;
  for (;;) {
    try_reap();
    if (reaped && streams[0].fd < 0 && streams[1].fd < 0) {
      done = true;
      break;
    }
    const int left = RemainingMs(deadline);
    if (left == 0) break;

    pollfd fds[3];
    Stream* owners[3] = {nullptr, nullptr, nullptr};
    nfds_t n = 0;
    for (Stream& s : streams) {
      if (s.fd < 0) continue;
      owners[n] = &s;
      fds[n++] = pollfd{s.fd, POLLIN, 0};
    }
    const bool watch_child = !reaped && pidfd >= 0;
    if (watch_child) fds[n++] = pollfd{pidfd, POLLIN, 0};
    const int wait_ms = !reaped && pidfd < 0 && left > kReapPollMs ? kReapPollMs : left;
    if (::poll(fds, n, wait_ms) < 0 && errno != EINTR) break;  // ends the run like a time-out
    for (nfds_t i = 0; i < n && !result.overflowed; ++i) {
      if (owners[i] != nullptr && fds[i].revents != 0 && !owners[i]->Drain()) {
        result.overflowed = true;
      }
    }
    if (result.overflowed) break;
  }
  if (pidfd >= 0) ::close(pidfd);
  for (Stream& s : streams) s.Close();

  if (done) {
    result.error = wait_error;
    return result;
  }

  // Time is up (or the output too large): the script and everything it
  // started go together.
  const std::string& process = command.path;
  if (result.overflowed) {
    logger.Warn("plugin output exceeds limit, process killed",
                {log::String("process", process), log::Uint("limit", limits.max_stdout)});
  } else {
    logger.Warn("command exec timeout, wait killed", {log::String("process", process)});
  }
  result.timed_out = true;
  // ESRCH: the script has ended and what holds its pipes left its group.
  if (::kill(-pid, SIGKILL) != 0 && errno != ESRCH) {
    result.error =
        absl::InternalError(absl::StrCat("kill process group ", pid, ": ", ErrnoText(errno)));
    logger.Error("kill process failed",
                 {log::Error(result.error), log::String("process", process)});
  }
  if (!reaped) {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  return result;
}

}  // namespace omra::plugins
