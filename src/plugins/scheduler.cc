#include "plugins/scheduler.h"

#include <algorithm>
#include <random>

#include "config/config.h"
#include "log/guard.h"

namespace omra::plugins {
namespace {

// A start delay of 0 .. interval-1 seconds.
std::int64_t DrawStartDelay(std::int64_t interval) {
  // Each scheduler's task seeds its own source, so plugins added in the same
  // second do not all start together.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<std::int64_t>(0, interval - 1)(rng);
}

void AppendField(std::string& out, const char* key, const std::string& json) {
  out += out.size() > 1 ? ",\"" : "\"";
  out += key;
  out += "\":";
  out += json;
}

std::string JsonText(std::string_view text) {
  std::string out;
  log::AppendJsonString(out, text);
  return out;
}

}  // namespace

PluginEnv PluginEnvFromConfig() {
  const config::Config cfg = config::GetConfig();
  PluginEnv env;
  env.dir = cfg.Plugin.Dir;
  env.host_ip = cfg.Service.IP;
  return env;
}

std::string PluginTaskJson(const PluginTask& task) {
  std::string out = "{";
  if (task.id() != 0) AppendField(out, "ID", std::to_string(task.id()));
  if (!task.name().empty()) AppendField(out, "Name", JsonText(task.name()));
  if (!task.metricuuid().empty()) AppendField(out, "MetricUuid", JsonText(task.metricuuid()));
  if (task.timeout() != 0) AppendField(out, "Timeout", std::to_string(task.timeout()));
  if (task.interval() != 0) AppendField(out, "Interval", std::to_string(task.interval()));
  if (!task.md5().empty()) AppendField(out, "MD5", JsonText(task.md5()));
  if (!task.downloadurl().empty()) AppendField(out, "DownloadURL", JsonText(task.downloadurl()));
  if (task.type() != 0) AppendField(out, "Type", std::to_string(task.type()));
  out += "}";
  return out;
}

PluginScheduler::PluginScheduler(std::shared_ptr<PluginTask> task, metric::SampleQueue& queue,
                                 log::Log logger, PluginEnv env)
    : task_(std::move(task)), queue_(queue), logger_(std::move(logger)), env_(std::move(env)) {}

std::shared_ptr<PluginScheduler> NewPluginScheduler(std::shared_ptr<PluginTask> task,
                                                    metric::SampleQueue& queue,
                                                    const log::Log& logger, PluginEnv env) {
  log::Log plugin_logger = logger.With({log::String("Plugin", task->metricuuid())});
  // A missing or meaningless period means the default, for every later reader.
  if (task->interval() <= 0) task->set_interval(kDefaultInterval);
  return std::make_shared<PluginScheduler>(std::move(task), queue, std::move(plugin_logger),
                                           std::move(env));
}

void PluginScheduler::Schedule() {
  log::Go(logger_, [self = shared_from_this()] { self->loop(); });
}

bool PluginScheduler::Stop() {
  std::lock_guard lock(mu_);
  if (quit_) return false;
  quit_ = true;
  if (ticker_ != nullptr) ticker_->Stop();
  cv_.notify_all();
  return true;
}

bool PluginScheduler::Stopped() const {
  std::lock_guard lock(mu_);
  return quit_;
}

bool PluginScheduler::WaitDone(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return done_; });
}

void PluginScheduler::loop() {
  struct MarkDone {
    PluginScheduler* self;
    ~MarkDone() {
      std::lock_guard lock(self->mu_);
      self->done_ = true;
      self->cv_.notify_all();
    }
  } mark_done{this};

  const std::int64_t interval = std::min(task_->interval(), kMaxSeconds);
  const std::int64_t delay = DrawStartDelay(interval);
  logger_.Info("plugin scheduled");

  std::shared_ptr<Ticker> ticker;
  {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, delay * env_.interval_unit, [&] { return quit_; })) return;
    ticker_ = std::make_shared<Ticker>(interval * env_.interval_unit);
    ticker = ticker_;
  }
  // The ticker keeps at most one missed tick: a run that outlasts the period
  // is followed by one more run at once, never by a backlog of them.
  while (ticker->Wait()) {
    if (Stopped()) break;
    // A failure escaping one run is logged and ends that run only.
    log::Catch(logger_, [this] { PluginRun(); });
  }
  ticker->Stop();
}

PluginTable::PluginTable(std::function<PluginEnv()> env) : env_(std::move(env)) {}

void PluginTable::AddNewPlugins(const PluginTaskMap& table, metric::SampleQueue& queue,
                                const log::Log& logger) {
  std::lock_guard lock(mu_);
  for (const auto& [key, task] : table) {
    // A running plugin keeps the record it was started with.
    if (plugins_.count(key) != 0) continue;
    auto record = std::make_shared<PluginTask>(task);
    std::shared_ptr<PluginScheduler> scheduler = NewPluginScheduler(record, queue, logger, env_());
    plugins_[key] = record;
    schedulers_[key] = scheduler;
    scheduler->Schedule();
  }
}

void PluginTable::DelNoUsePlugins(const PluginTaskMap& table) {
  std::lock_guard lock(mu_);
  std::vector<std::string> gone;
  for (const auto& [key, task] : plugins_) {
    if (table.count(key) == 0) gone.push_back(key);
  }
  for (const std::string& key : gone) deletePluginLocked(key);
}

void PluginTable::ClearAllPlugins() {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [key, task] : plugins_) keys.push_back(key);
  for (const std::string& key : keys) deletePluginLocked(key);
}

void PluginTable::deletePlugin(const std::string& key) {
  std::lock_guard lock(mu_);
  deletePluginLocked(key);
}

void PluginTable::deletePluginLocked(const std::string& key) {
  if (auto it = schedulers_.find(key); it != schedulers_.end()) {
    it->second->Stop();
    schedulers_.erase(it);
  }
  plugins_.erase(key);
}

std::vector<std::string> PluginTable::Keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [key, task] : plugins_) keys.push_back(key);
  return keys;
}

std::shared_ptr<PluginScheduler> PluginTable::Scheduler(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = schedulers_.find(key);
  return it == schedulers_.end() ? nullptr : it->second;
}

std::shared_ptr<const PluginTask> PluginTable::Task(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = plugins_.find(key);
  return it == plugins_.end() ? nullptr : it->second;
}

PluginTable& DefaultPluginTable() {
  static PluginTable* table = new PluginTable();
  return *table;
}

void AddNewPlugins(const PluginTaskMap& table, metric::SampleQueue& queue, const log::Log& logger) {
  DefaultPluginTable().AddNewPlugins(table, queue, logger);
}

void DelNoUsePlugins(const PluginTaskMap& table) { DefaultPluginTable().DelNoUsePlugins(table); }

void ClearAllPlugins() { DefaultPluginTable().ClearAllPlugins(); }

}  // namespace omra::plugins
