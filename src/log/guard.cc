#include "log/guard.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "absl/debugging/symbolize.h"

namespace omra::log {

namespace {

// "binary(_ZN4omra3fooEv+0x1a) [0x...]" becomes "binary(omra::foo()+0x1a) [0x...]".
std::string Demangled(const char* frame) {
  std::string text(frame);
  const std::size_t open = text.find('(');
  const std::size_t plus = text.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return text;
  const std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status == 0 && name != nullptr) text.replace(open + 1, mangled.size(), name);
  std::free(name);
  return text;
}

}  // namespace

std::string StackTrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  // Frame 0 is this function itself.
  for (int i = 1; i < n; ++i) {
    // The symbolizer reads the full symbol table of the mapped file, which
    // names internal functions and those of statically linked libraries as
    // well; backtrace_symbols only knows the exported symbols. A return
    // address points just past the call, hence the -1 to stay inside the
    // calling function.
    char name[1024];
    if (absl::Symbolize(static_cast<const char*>(frames[i]) - 1, name, sizeof(name))) {
      char address[2 + 2 * sizeof(std::uintptr_t) + 4];
      std::snprintf(address, sizeof(address), " [%p]", frames[i]);
      out += name;
      out += address;
    } else if (symbols != nullptr) {
      out += Demangled(symbols[i]);
    }
    out += '\n';
  }
  std::free(symbols);
  return out;
}

bool Catch(const Log& logger, const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    logger.Error("panic err", {Error(e.what()), Stack("panic", StackTrace())});
  } catch (const PanicMessage& p) {
    logger.Error("panic msg", {String("panic", p.text), Stack("panic", StackTrace())});
  } catch (const std::string& s) {
    logger.Error("panic msg", {String("panic", s), Stack("panic", StackTrace())});
  } catch (const char* s) {
    logger.Error("panic msg", {String("panic", s), Stack("panic", StackTrace())});
  } catch (...) {
    logger.Error("panic msg", {String("panic", "unknown failure"), Stack("panic", StackTrace())});
  }
  return false;
}

bool CatchWithFunc(const Log& logger, std::string_view message,
                   const std::function<void()>& body, const std::function<void()>& on_panic) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    logger.Error(message, {Error(e.what())});
  } catch (...) {
    logger.Error(message);
  }
  if (on_panic) on_panic();
  return false;
}

void Go(const Log& logger, std::function<void()> body) {
  std::thread([logger, body = std::move(body)] { Catch(logger, body); }).detach();
}

}  // namespace omra::log
