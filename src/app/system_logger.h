// The service manager's logger: the system log (syslog, facility daemon) when
// the agent runs under the service manager, standard error in a terminal.
// Used by the service runner before the agent's own logger exists.
// Thread-safe.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "base/channel.h"

namespace omra::app {

// True when the process was not started by the service manager: its parent is
// not process 1 and INVOCATION_ID (set by systemd for its services) is unset
// or empty.
bool IsInteractive();

class SystemLogger {
 public:
  virtual ~SystemLogger() = default;
  virtual void Info(std::string_view msg) = 0;
  virtual void Warning(std::string_view msg) = 0;
  virtual void Error(std::string_view msg) = 0;
};

// Writes to a stream (standard error for a terminal run). A failed write is
// queued on `errors` when it has room (never blocks), and the same call then
// drains the queue, writing each entry at error level right after the line
// that failed: no task of its own is needed. An entry whose own write fails is
// dropped, not queued again (the stream is broken; queueing it would repeat
// the report forever).
class ConsoleLogger : public SystemLogger {
 public:
  ConsoleLogger(std::FILE* out, Channel<std::string>* errors) : out_(out), errors_(errors) {}
  void Info(std::string_view msg) override { Write("info", msg); }
  void Warning(std::string_view msg) override { Write("warning", msg); }
  void Error(std::string_view msg) override { Write("error", msg); }

 private:
  void Write(std::string_view level, std::string_view msg);
  // One line; false when it could not be written.
  bool WriteLine(std::string_view level, std::string_view msg);
  std::FILE* out_;
  Channel<std::string>* errors_;
};

// Writes to syslog under the given identity.
class SyslogLogger : public SystemLogger {
 public:
  explicit SyslogLogger(const std::string& ident);
  ~SyslogLogger() override;
  void Info(std::string_view msg) override;
  void Warning(std::string_view msg) override;
  void Error(std::string_view msg) override;

 private:
  std::string ident_;  // openlog keeps a pointer to it
};

// The logger for this run: syslog unless interactive. `errors` is the queue of
// the logger's own write failures (drained by the logger itself) and must
// outlive it.
absl::StatusOr<std::unique_ptr<SystemLogger>> NewSystemLogger(bool interactive,
                                                              const std::string& ident,
                                                              Channel<std::string>* errors);

}  // namespace omra::app
