// The naming subsystem's plain diagnostics: one line per message on standard
// error, prefixed with the local date and time ("2006/01/02 15:04:05 "). These
// lines do not go to the agent's structured log.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace omra::naming {

// Writes whole lines; thread-safe (lines of different threads never interleave).
class LineLogger {
 public:
  using Writer = std::function<void(std::string_view line)>;

  // Writes to standard error.
  LineLogger();
  // Writes each finished line (prefix and line end included) to `writer`; for tests.
  explicit LineLogger(Writer writer);

  // Writes "<local date> <local time> " + message + "\n" (no second line end
  // when the message already ends with one).
  void Print(std::string_view message) const;

 private:
  Writer writer_;
  std::shared_ptr<std::mutex> mu_;  // serialises writer_
};

// The process-wide logger on standard error.
const LineLogger& StdLog();

// Ends the process at startup: writes the message through StdLog and exits
// with status 1.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace omra::naming
