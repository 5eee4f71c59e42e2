#include "base/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"

extern char** environ;

namespace omra {
namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace

absl::Status WaitStatusToError(int status) {
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    if (code == 0) return absl::OkStatus();
    return absl::UnknownError(absl::StrCat("exit status ", code));
  }
  if (WIFSIGNALED(status)) {
    const char* name = strsignal(WTERMSIG(status));
    return absl::UnknownError(
        absl::StrCat("signal: ", absl::AsciiStrToLower(name != nullptr ? name : "unknown")));
  }
  return absl::UnknownError(absl::StrCat("wait status ", status));
}

namespace {

// Waits for the child without blocking the caller for longer than it asked.
// A pidfd makes the child's end pollable; without one we poll waitpid.
class ChildWaiter {
 public:
  explicit ChildWaiter(pid_t pid) : pid_(pid) {
#ifdef SYS_pidfd_open
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
  }
  ~ChildWaiter() {
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  ChildWaiter(const ChildWaiter&) = delete;
  ChildWaiter& operator=(const ChildWaiter&) = delete;

  int pollable_fd() const { return pidfd_; }
  bool reaped() const { return reaped_; }
  const absl::Status& result() const { return result_; }

  // Reaps the child if it has ended. Returns true once it is reaped.
  bool TryReap() {
    if (reaped_) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    reaped_ = true;
    result_ = r == pid_ ? WaitStatusToError(status)
                        : absl::InternalError(absl::StrCat("wait: ", ErrnoText(errno)));
    return true;
  }

 private:
  const pid_t pid_;
  int pidfd_ = -1;
  bool reaped_ = false;
  absl::Status result_;
};

// After a time-out the child may still be running: reap it in the background
// once the kill has taken effect, so no zombie is left behind.
void DrainInBackground(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

absl::Status KillGroup(pid_t pid) {
  if (::kill(-pid, SIGKILL) == 0) return absl::OkStatus();
  const int err = errno;
  return absl::InternalError(absl::StrCat("kill process group ", pid, ": ", ErrnoText(err)));
}

int RemainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

std::string CommandLine(const std::string& name, const std::vector<std::string>& args) {
  std::string line = name;
  for (const auto& a : args) {
    line.push_back(' ');
    line += a;
  }
  return line;
}

}  // namespace

absl::StatusOr<pid_t> StartInOwnGroup(const std::string& name,
                                      const std::vector<std::string>& args, int stdout_fd,
                                      int stderr_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  // Standard input always reads nothing; standard output and error go where
  // the caller says, else nowhere.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }

  // The child leads a new process group before it runs, so a time-out can
  // kill it together with everything it started. It starts with no blocked
  // signals and default dispositions, whatever the agent's threads use.
  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int err = ::posix_spawnp(&pid, name.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    return absl::FailedPreconditionError(
        absl::StrCat("exec: not started: ", name, ": ", ErrnoText(err)));
  }
  return pid;
}

ExecResult CMD::Exec(std::chrono::milliseconds timeout, const std::string& name,
                     const std::vector<std::string>& args) const {
  {
    const std::string line = absl::StrCat("exec ", CommandLine(name, args), "\n");
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  ExecResult result;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.error = absl::ResourceExhaustedError(
        absl::StrCat("exec: not started: ", name, ": pipe: ", ErrnoText(errno)));
    return result;
  }
  absl::StatusOr<pid_t> started = StartInOwnGroup(name, args, pipe_fds[1], -1);
  ::close(pipe_fds[1]);
  if (!started.ok()) {
    ::close(pipe_fds[0]);
    result.error = started.status();
    return result;
  }
  const pid_t pid = *started;
  const auto deadline = Clock::now() + timeout;
  ChildWaiter waiter(pid);
  int out_fd = pipe_fds[0];

  // Drain the output while the child runs, so it never blocks on a full pipe,
  // until it has ended and every writer has closed the pipe, or time is up.
  char buf[16384];
  for (;;) {
    if (out_fd < 0 && waiter.TryReap()) break;
    if (out_fd >= 0 && waiter.pollable_fd() < 0) waiter.TryReap();
    const int left = RemainingMs(deadline);
    if (left == 0) break;

    pollfd fds[2];
    nfds_t nfds = 0;
    if (out_fd >= 0) fds[nfds++] = pollfd{out_fd, POLLIN, 0};
    const bool watch_child = !waiter.reaped() && waiter.pollable_fd() >= 0;
    if (watch_child) fds[nfds++] = pollfd{waiter.pollable_fd(), POLLIN, 0};
    int wait_ms = left;
    if (!waiter.reaped() && waiter.pollable_fd() < 0 && wait_ms > kReapPollMs) {
      wait_ms = kReapPollMs;
    }
    const int ready = ::poll(fds, nfds, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (out_fd >= 0 && fds[0].revents != 0) {
      const ssize_t n = ::read(out_fd, buf, sizeof(buf));
      if (n > 0) {
        result.output.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(out_fd);
        out_fd = -1;
      }
    }
    if (watch_child && fds[nfds - 1].revents != 0) waiter.TryReap();
    if (out_fd < 0 && waiter.reaped()) break;
  }

  if (out_fd >= 0) {
    // Whatever is already buffered belongs to the output.
    for (;;) {
      const int flags = ::fcntl(out_fd, F_GETFL);
      ::fcntl(out_fd, F_SETFL, flags | O_NONBLOCK);
      const ssize_t n = ::read(out_fd, buf, sizeof(buf));
      if (n <= 0) break;
      result.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out_fd);
  }

  if (waiter.reaped() && out_fd < 0) {
    result.error = waiter.result();
    return result;
  }

  // Time is up: the child, or something it started that still holds its
  // output, is killed together with its whole process group.
  logger_.Warn("[CmdRunWithTimeout] timeout, process:%s will be killed",
               {log::String("path", name)});
  if (!waiter.reaped()) DrainInBackground(pid);
  result.error = KillGroup(pid);
  if (!result.error.ok()) {
    logger_.Error("[CmdRunWithTimeout] kill process:%s failed, error:%s",
                  {log::String("path", name), log::Error(result.error)});
  }
  return result;
}

CMD NewCMD(log::Log logger) { return CMD(std::move(logger)); }

std::pair<absl::Status, bool> CmdRunWithTimeout(pid_t pid, std::chrono::milliseconds timeout,
                                                int /*job_id*/) {
  const auto deadline = Clock::now() + timeout;
  ChildWaiter waiter(pid);
  while (!waiter.TryReap()) {
    const int left = RemainingMs(deadline);
    if (left == 0) {
      DrainInBackground(pid);
      return {KillGroup(pid), true};
    }
    if (waiter.pollable_fd() >= 0) {
      pollfd fd{waiter.pollable_fd(), POLLIN, 0};
      ::poll(&fd, 1, left);
    } else {
      ::poll(nullptr, 0, left < kReapPollMs ? left : kReapPollMs);
    }
  }
  return {waiter.result(), false};
}

absl::StatusOr<std::string> ToString(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return absl::NotFoundError(absl::StrCat("open ", path, ": ", ErrnoText(err)));
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return absl::DataLossError(absl::StrCat("read ", path, ": ", ErrnoText(err)));
    }
  }
  ::close(fd);
  return text;
}

absl::StatusOr<std::string> ToTrimString(const std::string& path) {
  absl::StatusOr<std::string> text = ToString(path);
  if (!text.ok()) return text;
  return std::string(absl::StripAsciiWhitespace(*text));
}

}  // namespace omra
