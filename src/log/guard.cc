#include "log/guard.h"

#include <execinfo.h>

#include <exception>

namespace omra::log {

std::string StackTrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (symbols != nullptr) out += symbols[i];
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
