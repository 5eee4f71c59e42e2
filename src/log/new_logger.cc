#include <cstdio>
#include <memory>
#include <string_view>

#include "config/config.h"
#include "log/log.h"
#include "log/rotating_file.h"

namespace omra::log {
namespace {

// Entries to standard error, one write per entry.
class StderrSink final : public Sink {
 public:
  void Write(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
};

}  // namespace

Log NewLogger(const std::string& dir, const std::string& file, const std::string& level) {
  std::shared_ptr<Sink> sink;
  if (dir.empty() || file.empty()) {
    // "<dir>/<file>" would name a directory ("/") or a file in the working
    // directory; neither holds a log. Say so once, where it will be seen.
    std::fprintf(stderr, "log: %s empty in the configuration; the log goes to standard error\n",
                 dir.empty() && file.empty() ? "[Log] Dir and File are"
                 : dir.empty()               ? "[Log] Dir is"
                                             : "[Log] File is");
    std::fflush(stderr);
    sink = std::make_shared<StderrSink>();
  } else {
    sink = std::make_shared<RotatingFile>(dir + "/" + file);
  }
  if (config::GetConfig().Log.Debug) {
    sink = std::make_shared<FanOutSink>(
        std::vector<std::shared_ptr<Sink>>{std::make_shared<StdoutSink>(), sink});
  }
  Log logger(std::move(sink), ParseLevel(level));
  SetLogger(logger);
  return logger;
}

}  // namespace omra::log
