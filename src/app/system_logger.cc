#include "app/system_logger.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace omra::app {

bool IsInteractive() {
  const char* invocation = std::getenv("INVOCATION_ID");
  return ::getppid() != 1 && (invocation == nullptr || *invocation == '\0');
}

void ConsoleLogger::Write(std::string_view level, std::string_view msg) {
  if (!WriteLine(level, msg) && errors_ != nullptr) {
    errors_->TrySend(std::string("write system log: ") + std::strerror(errno));
  }
  if (errors_ == nullptr) return;
  while (std::optional<std::string> e = errors_->TryReceive()) (void)WriteLine("error", *e);
}

bool ConsoleLogger::WriteLine(std::string_view level, std::string_view msg) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  const std::size_t n = std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string line(stamp, n);
  line += ' ';
  line += level;
  line += ": ";
  line += msg;
  line += '\n';
  return std::fwrite(line.data(), 1, line.size(), out_) == line.size() && std::fflush(out_) == 0;
}

SyslogLogger::SyslogLogger(const std::string& ident) : ident_(ident) {
  ::openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
}
SyslogLogger::~SyslogLogger() { ::closelog(); }

void SyslogLogger::Info(std::string_view msg) {
  ::syslog(LOG_INFO, "%.*s", static_cast<int>(msg.size()), msg.data());
}
void SyslogLogger::Warning(std::string_view msg) {
  ::syslog(LOG_WARNING, "%.*s", static_cast<int>(msg.size()), msg.data());
}
void SyslogLogger::Error(std::string_view msg) {
  ::syslog(LOG_ERR, "%.*s", static_cast<int>(msg.size()), msg.data());
}

absl::StatusOr<std::unique_ptr<SystemLogger>> NewSystemLogger(bool interactive,
                                                              const std::string& ident,
                                                              Channel<std::string>* errors) {
  if (interactive) return std::unique_ptr<SystemLogger>(new ConsoleLogger(stderr, errors));
  return std::unique_ptr<SystemLogger>(new SyslogLogger(ident));
}

}  // namespace omra::app
