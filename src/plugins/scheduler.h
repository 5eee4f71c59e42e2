// Plugin scripts: the table of running plugins, one scheduler per plugin and
// one run of a plugin.
//
// The heartbeater hands every refreshed list of plugin tasks to the table
// (AddNewPlugins, DelNoUsePlugins, ClearAllPlugins). A plugin is keyed by its
// MetricUuid; a key that is already running keeps its original task record
// whatever a later list says, until a list without it stops it. Each plugin's
// scheduler runs on a task of its own: after a random start delay it runs the
// plugin once per Interval, never two runs at once, and never piles up runs.
// A run downloads missing or changed scripts, runs the first one with its
// time limit and puts the samples from its output into the plugin queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/ticker.h"
#include "kivoagentmaster/host.pb.h"
#include "log/log.h"
#include "metric/pipeline.h"
#include "plugins/exec.h"
#include "plugins/script.h"

namespace omra::plugins {

using PluginTask = kivoagentmaster::PluginTask;
// MetricUuid -> task, as built by the heartbeater from one answer.
using PluginTaskMap = std::map<std::string, PluginTask>;

// Where and how plugins run. Production values come from the configuration;
// tests shorten the units so that periods of "seconds" pass in milliseconds.
struct PluginEnv {
  std::string dir;      // Plugin.Dir, a prefix to which file names are appended
  std::string host_ip;  // Service.IP, the UUID of every sample
  std::chrono::milliseconds interval_unit{1000};  // one second of Interval and start delay
  std::chrono::milliseconds timeout_unit{1000};   // one second of Timeout
  DownloadLimits download;
  OutputLimits output;
};

// Plugin.Dir and Service.IP of the published configuration, production units.
PluginEnv PluginEnvFromConfig();

// The task record as JSON (fields in message order, zero values left out),
// the value of the "plugin"/"script" fields of log entries.
std::string PluginTaskJson(const PluginTask& task);

// Period used for a task's Interval of 0 or below, and time limit used for a
// Timeout of 0 or below, in seconds.
inline constexpr std::int64_t kDefaultInterval = 60;
inline constexpr std::int64_t kDefaultTimeout = 30;
// Periods and limits beyond this many seconds (about 68 years) are read as
// this, so that no conversion to a duration can overflow.
inline constexpr std::int64_t kMaxSeconds = std::int64_t{1} << 31;

class PluginScheduler : public std::enable_shared_from_this<PluginScheduler> {
 public:
  // Use NewPluginScheduler. `queue` must outlive the scheduler's task.
  PluginScheduler(std::shared_ptr<PluginTask> task, metric::SampleQueue& queue, log::Log logger,
                  PluginEnv env);
  PluginScheduler(const PluginScheduler&) = delete;
  PluginScheduler& operator=(const PluginScheduler&) = delete;

  // Starts the scheduling loop on a task of its own and returns. Call once.
  void Schedule();
  // Closes the stop signal; the loop ends after a run in progress, or at once
  // while it waits. Returns true for the call that closed it, false after.
  bool Stop();

  // One run of the plugin; every outcome is logged. Runs on the scheduler's
  // task; public so that a run can also be started directly.
  void PluginRun();

  // The record this scheduler runs (shared with the table).
  const PluginTask& Plugin() const { return *task_; }
  bool Stopped() const;
  // Waits until the loop started by Schedule has ended; false on time-out.
  bool WaitDone(std::chrono::milliseconds timeout) const;

 private:
  void loop();

  const std::shared_ptr<PluginTask> task_;  // read-only once built
  metric::SampleQueue& queue_;
  const log::Log logger_;  // carries "Plugin" = MetricUuid
  const PluginEnv env_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool quit_ = false;               // guarded by mu_; the stop signal
  bool done_ = false;               // guarded by mu_; the loop has ended
  std::shared_ptr<Ticker> ticker_;  // guarded by mu_; set once by the loop
};

// Builds the scheduler of `task` (not started). An Interval of 0 or below is
// set to 60 in the task record itself. The logger gets "Plugin" = MetricUuid.
std::shared_ptr<PluginScheduler> NewPluginScheduler(std::shared_ptr<PluginTask> task,
                                                    metric::SampleQueue& queue,
                                                    const log::Log& logger, PluginEnv env);

// The running plugins: `Plugins` (key -> task) and `PluginsWithScheduler`
// (key -> scheduler); a key is in both or in neither. Changed by the
// heartbeater's task; the lock only makes reads from other tasks safe.
class PluginTable {
 public:
  // `env` is asked for the environment of every new scheduler.
  explicit PluginTable(std::function<PluginEnv()> env = PluginEnvFromConfig);

  // Starts a scheduler for every key of `table` that is not running.
  void AddNewPlugins(const PluginTaskMap& table, metric::SampleQueue& queue,
                     const log::Log& logger);
  // Stops and forgets every running key that is not in `table`.
  void DelNoUsePlugins(const PluginTaskMap& table);
  // Stops and forgets every running plugin.
  void ClearAllPlugins();
  // Stops and forgets one plugin; nothing happens for a key not running.
  void deletePlugin(const std::string& key);

  std::vector<std::string> Keys() const;
  // nullptr when the key is not running.
  std::shared_ptr<PluginScheduler> Scheduler(const std::string& key) const;
  std::shared_ptr<const PluginTask> Task(const std::string& key) const;

 private:
  void deletePluginLocked(const std::string& key);

  const std::function<PluginEnv()> env_;
  mutable std::mutex mu_;
  // `Plugins` and `PluginsWithScheduler`; both guarded by mu_.
  std::map<std::string, std::shared_ptr<PluginTask>> plugins_;
  std::map<std::string, std::shared_ptr<PluginScheduler>> schedulers_;
};

// The process-wide table, which the functions below change.
PluginTable& DefaultPluginTable();
void AddNewPlugins(const PluginTaskMap& table, metric::SampleQueue& queue, const log::Log& logger);
void DelNoUsePlugins(const PluginTaskMap& table);
void ClearAllPlugins();

}  // namespace omra::plugins
