// Panic guard for long-lived tasks.
//
// An exception that escapes a guarded body is logged and ends that task only;
// the process and all other tasks go on. A std::exception (an error raised by
// a library call) is logged as "panic err" with "error" and "panic" (the stack
// trace); any other thrown value (a plain message such as PanicMessage) as
// "panic msg" with two "panic" fields, the value and the stack trace.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "log/log.h"

namespace omra::log {

// A failure raised by the agent with a plain text value.
struct PanicMessage {
  std::string text;
};

// Runs body under the guard (Catch semantics). Returns true when it ended
// normally.
bool Catch(const Log& logger, const std::function<void()>& body);

// Runs body; when a failure escapes, logs `message` at error level (with field
// "error" when the failure is a std::exception) and then calls on_panic.
bool CatchWithFunc(const Log& logger, std::string_view message,
                   const std::function<void()>& body, const std::function<void()>& on_panic);

// Readable text of the current call stack.
std::string StackTrace();

// Starts a detached thread that runs body under Catch. Long-lived tasks live
// for the whole process and are never joined.
void Go(const Log& logger, std::function<void()> body);

}  // namespace omra::log
