#include "app/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/command.h"
#include "base/str_util.h"

namespace omra::app {
namespace {

namespace fs = std::filesystem;

// systemd splits ExecStart at blanks; quote a path that needs it.
std::string ExecArgument(const std::string& arg) {
  if (arg.find_first_of(" \t\"'\\") == std::string::npos) return arg;
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

absl::Status RunSystemctl(const std::vector<std::string>& args) {
  absl::StatusOr<pid_t> pid = StartInOwnGroup("systemctl", args, STDOUT_FILENO, STDERR_FILENO);
  if (!pid.ok()) return pid.status();
  auto [err, timed_out] = CmdRunWithTimeout(*pid, std::chrono::seconds(30), 0);
  std::string line = "systemctl";
  for (const auto& a : args) line += " " + a;
  if (timed_out) return absl::DeadlineExceededError(line + ": timed out");
  if (!err.ok()) return absl::InternalError(line + ": " + std::string(err.message()));
  return absl::OkStatus();
}

absl::Status WriteUnit(const std::string& path, const std::string& text) {
  // Written beside the target and renamed, so a half-written unit never exists.
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return absl::PermissionDeniedError(Cat("create ", tmp, ": ", std::strerror(errno)));
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return absl::InternalError(Cat("write ", tmp, ": ", std::strerror(err)));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::fchmod(fd, 0644);
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return absl::InternalError(Cat("install ", path, ": ", std::strerror(err)));
  }
  return absl::OkStatus();
}

std::string ThisExecutable() {
  std::error_code ec;
  const fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace

const std::vector<std::string>& ServiceActions() {
  static const std::vector<std::string> actions = {"start", "stop", "restart", "install",
                                                   "uninstall"};
  return actions;
}

std::string QuotedActions() {
  std::string out = "[";
  for (const auto& a : ServiceActions()) {
    if (out.size() > 1) out += ' ';
    out += '"';
    out += a;
    out += '"';
  }
  return out + "]";
}

std::string SystemdUnitText(const ServiceDefinition& def, const std::string& executable) {
  std::string exec = ExecArgument(executable);
  for (const auto& a : def.Arguments) {
    // Appended piecewise: GCC 12 at -O3 misreports " " + string as an overlapping copy.
    exec += ' ';
    exec += ExecArgument(a);
  }
  return Cat("[Unit]\n"
             "Description=", def.Description, "\n"
             "ConditionFileIsExecutable=", executable, "\n"
             "\n"
             "[Service]\n"
             "StartLimitInterval=5\n"
             "StartLimitBurst=10\n"
             "ExecStart=", exec, "\n"
             "Restart=", def.Restart, "\n"
             "SuccessExitStatus=", def.SuccessExitStatus, "\n"
             "RestartSec=120\n"
             "EnvironmentFile=-/etc/sysconfig/", def.Name, "\n"
             "\n"
             "[Install]\n"
             "WantedBy=multi-user.target\n");
}

absl::Status ControlService(const ServiceDefinition& def, const std::string& action,
                            const ServiceControlOptions& options) {
  bool known = false;
  for (const auto& a : ServiceActions()) known = known || a == action;
  if (!known) return absl::InvalidArgumentError(Cat("unknown action \"", action, "\""));

  std::error_code ec;
  if (!fs::is_directory(options.systemd_marker, ec)) {
    return absl::FailedPreconditionError(
        "systemd is not running on this host; only systemd hosts are supported");
  }
  const auto systemctl = options.systemctl ? options.systemctl : RunSystemctl;
  const std::string unit = (fs::path(options.unit_dir) / (def.Name + ".service")).string();

  if (action == "install") {
    if (fs::exists(unit, ec)) {
      return absl::AlreadyExistsError(Cat("service ", def.Name, " is already installed: ", unit));
    }
    const std::string exe = options.executable.empty() ? ThisExecutable() : options.executable;
    if (exe.empty()) return absl::InternalError("cannot find the path of this program");
    if (absl::Status s = WriteUnit(unit, SystemdUnitText(def, exe)); !s.ok()) return s;
    if (absl::Status s = systemctl({"daemon-reload"}); !s.ok()) return s;
    return systemctl({"enable", def.Name});
  }
  if (action == "uninstall") {
    if (!fs::exists(unit, ec)) {
      return absl::NotFoundError(Cat("service ", def.Name, " is not installed: ", unit));
    }
    // A unit that cannot be disabled (already disabled) is still removed.
    systemctl({"disable", def.Name}).IgnoreError();
    if (::unlink(unit.c_str()) != 0) {
      return absl::PermissionDeniedError(Cat("remove ", unit, ": ", std::strerror(errno)));
    }
    return systemctl({"daemon-reload"});
  }
  return systemctl({action, def.Name});
}

}  // namespace omra::app
