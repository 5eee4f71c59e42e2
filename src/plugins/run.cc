// One run of a plugin: scripts present and verified, the first one run with
// its time limit, its output turned into samples for the plugin queue.

#include <algorithm>
#include <filesystem>
#include <random>
#include <system_error>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "plugins/output.h"
#include "plugins/scheduler.h"

namespace omra::plugins {
namespace {

// Makes the plugin directory with every missing parent. The directory is
// used as a prefix, so a trailing "/" is what names the directory itself.
absl::Status CreatePluginDir(const std::string& dir) {
  if (dir.empty()) return absl::InvalidArgumentError("plugin directory is not configured");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return absl::InternalError(absl::StrCat("mkdir ", dir, ": ", ec.message()));
  if (!std::filesystem::is_directory(dir, ec)) {
    return absl::FailedPreconditionError(absl::StrCat("mkdir ", dir, ": not a directory"));
  }
  return absl::OkStatus();
}

int RandomJobId() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 999)(rng);
}

}  // namespace

void PluginScheduler::PluginRun() {
  const PluginTask& task = *task_;
  const std::int64_t timeout_s =
      std::min(task.timeout() > 0 ? task.timeout() : kDefaultTimeout, kMaxSeconds);
  const std::vector<std::string> scripts = absl::StrSplit(task.name(), ',');
  const std::vector<std::string> sums = absl::StrSplit(task.md5(), ',');
  const std::string path = env_.dir + scripts.front();
  const std::string task_json = PluginTaskJson(task);
  const log::Field plugin = log::Any("plugin", task_json);
  const log::Field abdpath = log::String("abdpath", path);

  if (scripts.size() != sums.size()) {
    logger_.Warn("number of scripts is not equal number of md5sum",
                 {log::String("plugin", task.name())});
    return;
  }
  // Names come from the agent master: none may lead outside the directory,
  // and none is fetched or run unless all are sound.
  for (const std::string& name : scripts) {
    if (absl::Status s = CheckScriptName(name); !s.ok()) {
      logger_.Error("check script failed", {log::Error(s), log::String("file", name)});
      return;
    }
  }
  if (absl::Status s = CreatePluginDir(env_.dir); !s.ok()) {
    logger_.Error("check or create plugin dir failed",
                  {log::Error(s), log::String("plugin", task.name())});
    return;
  }
  const ScriptFetcher fetcher(logger_, task_json, env_.download);
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    if (absl::Status s = fetcher.checkScript(task.downloadurl(), env_.dir, scripts[i], sums[i]);
        !s.ok()) {
      logger_.Error("check script failed", {log::Error(s), log::String("file", scripts[i])});
      return;
    }
  }

  absl::StatusOr<StartedCommand> started = StartPluginScript(path);
  logger_.Info("start exec plugin", {plugin});
  PluginCommandResult result;
  if (started.ok()) {
    result = PluginCmdRunWithTimeout(*std::move(started), timeout_s * env_.timeout_unit,
                                     RandomJobId(), env_.output, logger_);
  } else {
    result.error = started.status();
  }

  if (!result.error.ok()) {
    logger_.Error("exec plugin failed", {plugin, abdpath, log::Error(result.error)});
    return;
  }
  if (result.timed_out) {
    logger_.Error("exec plugin timeout", {plugin, abdpath});
    queue_.Send(RunStatusSample(task.name(), env_.host_ip, 0));
    return;
  }
  if (!result.stderr_text.empty()) {
    logger_.Error("exec plugin got std err",
                  {log::String("err", result.stderr_text), plugin, abdpath});
  }
  absl::StatusOr<std::vector<PluginRecord>> records = ParsePluginOutput(result.stdout_text);
  if (!records.ok()) {
    // The output may be megabytes: the entry shows its beginning.
    const std::string_view shown =
        std::string_view(result.stdout_text).substr(0, env_.output.max_stderr);
    logger_.Error("decode plugin stdout failed",
                  {log::Error(records.status()), log::String("stdout", shown), plugin, abdpath});
    return;
  }
  for (metric::MetricSample& sample : PluginSamples(*records, task.metricuuid(), env_.host_ip)) {
    queue_.Send(std::move(sample));
  }
  queue_.Send(RunStatusSample(task.name(), env_.host_ip, 1));
}

}  // namespace omra::plugins
