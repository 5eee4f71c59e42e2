#include "naming/line_logger.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace omra::naming {

namespace {

std::string LocalStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

}  // namespace

LineLogger::LineLogger()
    : LineLogger([](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
      }) {}

LineLogger::LineLogger(Writer writer)
    : writer_(std::move(writer)), mu_(std::make_shared<std::mutex>()) {}

void LineLogger::Print(std::string_view message) const {
  std::string line = LocalStamp();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(*mu_);
  writer_(line);
}

const LineLogger& StdLog() {
  static const LineLogger* const logger = new LineLogger();
  return *logger;
}

void Fatal(std::string_view message) {
  StdLog().Print(message);
  std::exit(1);
}

}  // namespace omra::naming
