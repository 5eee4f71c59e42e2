#include "config/config.h"
#include "log/log.h"
#include "log/rotating_file.h"

namespace omra::log {

Log NewLogger(const std::string& dir, const std::string& file, const std::string& level) {
  std::shared_ptr<Sink> sink = std::make_shared<RotatingFile>(dir + "/" + file);
  if (config::GetConfig().Log.Debug) {
    sink = std::make_shared<FanOutSink>(
        std::vector<std::shared_ptr<Sink>>{std::make_shared<StdoutSink>(), sink});
  }
  Log logger(std::move(sink), ParseLevel(level));
  SetLogger(logger);
  return logger;
}

}  // namespace omra::log
