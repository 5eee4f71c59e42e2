#include "naming/naming.h"

#include <cstdio>

#include "log/guard.h"
#include "log/log.h"

namespace omra::naming {

namespace {

constexpr int kRegisterAttempts = 3;

std::string ErrorText(const absl::Status& status) {
  return status.ok() ? std::string("<nil>") : std::string(status.message());
}

void WriteStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Naming::Naming(std::shared_ptr<Registry> registry, std::shared_ptr<Balancer> balancer,
               Options options)
    : options_([&] {
        if (!options.stdout_writer) options.stdout_writer = WriteStdout;
        return std::move(options);
      }()),
      registry_(std::move(registry)),
      balancer_(std::move(balancer)),
      guard_(std::make_shared<LoopGuard>()) {
  guard_->naming = this;
}

Naming::~Naming() {
  {
    // Waits for work of this facade running on the registry's loop.
    std::lock_guard lock(guard_->mu);
    guard_->naming = nullptr;
  }
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
    // A task blocked on a watch stream wakes up when the stream is closed: this
    // facade is its only reader, and the driver's tasks end on a closed stream.
    for (const WatchStream& stream : streams_) stream->Close();
  }
  stop_cv_.notify_all();
  std::vector<std::thread> tasks;
  {
    std::unique_lock lock(mu_);
    tasks.swap(tasks_);
  }
  for (std::thread& t : tasks) t.join();
}

absl::StatusOr<std::vector<App>> Naming::DiscoverAll(const std::string& name) {
  checkWatched(name);
  std::vector<App> cached = container_.Get(name);
  if (!cached.empty()) return cached;
  absl::StatusOr<std::vector<App>> fresh = syncContainer(name);
  if (!fresh.ok()) return std::vector<App>{};
  return fresh;
}

absl::StatusOr<App> Naming::Discover(const std::string& name) {
  absl::StatusOr<std::vector<App>> apps = DiscoverAll(name);
  if (!apps.ok()) return apps.status();
  return balancer_->Pick(*apps);
}

absl::StatusOr<NotifyStream> Naming::Register(const App& app) {
  return registrations_.Do(app.String(), [&] { return registerApp(app); });
}

absl::Status Naming::Deregister(const App& app) {
  return deregistrations_.Do(app.String(), [&] { return deregisterApp(app); });
}

bool Naming::Watched(const std::string& name) const {
  std::shared_lock lock(mu_);
  return watched_.contains(name);
}

std::size_t Naming::TaskCount() const {
  std::shared_lock lock(mu_);
  return tasks_.size();
}

void Naming::checkWatched(const std::string& name) {
  {
    std::shared_lock lock(mu_);
    if (watched_.contains(name)) return;
  }
  std::unique_lock lock(mu_);
  if (watched_.contains(name) || stopping_) return;
  watched_.insert(name);
  if (FollowLoop* loop = registry_->Loop(); loop != nullptr) {
    const auto now = std::chrono::steady_clock::now();
    PostOnLoop(now, &Naming::watchOnLoop, name);
    PostOnLoop(now + options_.sync_period, &Naming::resyncOnLoop, name);
    return;
  }
  Start([this, name] { follow(name); });
}

void Naming::PostOnLoop(std::chrono::steady_clock::time_point when,
                        void (Naming::*fn)(const std::string&), const std::string& name) {
  registry_->Loop()->Post(when, [guard = guard_, fn, name] {
    std::lock_guard lock(guard->mu);
    if (guard->naming != nullptr) (guard->naming->*fn)(name);
  });
}

void Naming::watchOnLoop(const std::string& name) {
  followed_[name].delivered = false;
  registry_->WatchOn(name, [guard = guard_, name](WatchResponse resp) {
    std::lock_guard lock(guard->mu);
    if (guard->naming != nullptr) guard->naming->onLoopResponse(name, std::move(resp));
  });
}

void Naming::resyncOnLoop(const std::string& name) {
  Followed& f = followed_[name];
  if (f.next_sync == std::chrono::steady_clock::time_point{}) {
    f.next_sync = std::chrono::steady_clock::now();
  }
  (void)syncContainer(name);
  f.next_sync += options_.sync_period;
  // A re-read that overran whole periods does not make the next ones pile up.
  const auto after = std::chrono::steady_clock::now();
  if (f.next_sync < after) f.next_sync = after + options_.sync_period;
  PostOnLoop(f.next_sync, &Naming::resyncOnLoop, name);
}

void Naming::onLoopResponse(const std::string& name, WatchResponse resp) {
  Followed& f = followed_[name];
  if (resp.Canceled) {
    // A watch that worked for a while starts its retries from the shortest delay again.
    f.failures = f.delivered ? 1 : f.failures + 1;
    PostOnLoop(std::chrono::steady_clock::now() +
                   RetryDelay(f.failures, options_.retry_base, options_.retry_max),
               &Naming::watchOnLoop, name);
    return;
  }
  if (!resp.Error.ok()) {
    options_.logger.Print("naming: watch response error: " + ErrorText(resp.Error));
    return;
  }
  f.delivered = true;
  if (resp.AppName != name) {
    options_.stdout_writer("watch loop given appname " + name +
                           " != watch response appname :" + resp.AppName + " !!!!!");
  }
  container_.Set(resp.AppName, std::move(resp.Apps));
}

void Naming::Start(std::function<void()> body) {
  tasks_.emplace_back([body = std::move(body)] { log::Catch(log::Logger(), body); });
}

bool Naming::SleepUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(stop_mu_);
  return !stop_cv_.wait_until(lock, deadline, [&] { return stopping_.load(); });
}

bool Naming::Follow(const WatchStream& stream) {
  std::lock_guard lock(stop_mu_);
  if (stopping_) return false;
  streams_.insert(stream);
  return true;
}

void Naming::follow(const std::string& name) {
  Schedule schedule{std::chrono::steady_clock::now() + options_.sync_period};
  int failures = 0;
  while (!stopping_) {
    bool delivered = false;
    (void)watchLoop(name, schedule, delivered);
    // A watch that worked for a while starts its retries from the shortest delay again.
    failures = delivered ? 1 : failures + 1;
    const auto retry_at = std::chrono::steady_clock::now() +
                          RetryDelay(failures, options_.retry_base, options_.retry_max);
    // Re-reads that fall due meanwhile are not put off by the retry delay.
    while (true) {
      if (!SleepUntil(std::min(retry_at, schedule.next_sync))) return;
      if (!syncIfDue(name, schedule)) break;
    }
  }
}

bool Naming::syncIfDue(const std::string& name, Schedule& schedule) {
  const auto now = std::chrono::steady_clock::now();
  if (now < schedule.next_sync) return false;
  (void)syncContainer(name);
  schedule.next_sync += options_.sync_period;
  // A re-read that overran whole periods does not make the next ones pile up.
  const auto after = std::chrono::steady_clock::now();
  if (schedule.next_sync < after) schedule.next_sync = after + options_.sync_period;
  return true;
}

absl::StatusOr<std::vector<App>> Naming::syncContainer(const std::string& name) {
  return reads_.Do(name, [&]() -> absl::StatusOr<std::vector<App>> {
    absl::StatusOr<std::vector<App>> apps = registry_->Discover(name);
    if (!apps.ok()) return apps.status();
    container_.Set(name, *apps);
    return apps;
  });
}

absl::Status Naming::watchLoop(const std::string& name, Schedule& schedule, bool& delivered) {
  absl::StatusOr<WatchStream> stream = registry_->Watch(name);
  if (!stream.ok()) return stream.status();
  if (*stream == nullptr || !Follow(*stream)) {
    return absl::InternalError("naming: watch chan closed");
  }
  while (!stopping_) {
    // Blocks until a response comes, the stream is closed (also by the
    // destructor) or the next re-read of the name falls due.
    std::optional<WatchResponse> resp = (*stream)->ReceiveUntil(schedule.next_sync);
    if (!resp.has_value()) {
      if (syncIfDue(name, schedule)) continue;
      break;  // closed and drained
    }
    if (resp->Canceled) {
      const std::string& about = resp->AppName;
      if (!about.empty() && about != name && Watched(about)) {
        // The registry's watch of another name ended, and the stream its
        // watches share brought the news here. Restarting this name's watch
        // instead would leave that name without one (and this one with two).
        if (!SleepUntil(std::chrono::steady_clock::now() + options_.retry_base)) break;
        (void)registry_->Watch(about);
        continue;
      }
      return absl::CancelledError("naming: watch chan closed, " + ErrorText(resp->Error));
    }
    if (!resp->Error.ok()) {
      options_.logger.Print("naming: watch response error: " + ErrorText(resp->Error));
      continue;
    }
    delivered = true;
    if (resp->AppName != name) {
      options_.stdout_writer("watch loop given appname " + name +
                             " != watch response appname :" + resp->AppName + " !!!!!");
    }
    container_.Set(resp->AppName, std::move(resp->Apps));
  }
  return absl::CancelledError("naming: watch chan closed");
}

absl::StatusOr<NotifyStream> Naming::registerApp(const App& app) {
  absl::StatusOr<NotifyStream> result = absl::UnknownError("not attempted");
  for (int attempt = 1; attempt <= kRegisterAttempts; ++attempt) {
    result = registry_->Register(app);
    if (result.ok()) return result;
    options_.logger.Print("naming: Register error: " + ErrorText(result.status()) +
                          ", app: " + app.String());
    if (!SleepUntil(std::chrono::steady_clock::now() +
                    RetryDelay(attempt, options_.retry_base, options_.retry_max))) {
      break;
    }
  }
  return result;
}

absl::Status Naming::deregisterApp(const App& app) {
  absl::Status result;
  for (int attempt = 1; attempt <= kRegisterAttempts; ++attempt) {
    result = registry_->Deregister(app);
    if (result.ok()) return result;
    options_.logger.Print("naming: Deregister error: " + ErrorText(result) +
                          ", app: " + app.String());
    if (!SleepUntil(std::chrono::steady_clock::now() +
                    RetryDelay(attempt, options_.retry_base, options_.retry_max))) {
      break;
    }
  }
  return result;
}

std::unique_ptr<Naming> New(const Config& config, Options options) {
  RegisterBuiltinDrivers();
  std::shared_ptr<Registry> registry = GetRegistry(config.Driver, config);
  std::shared_ptr<Balancer> balancer = GetBalancer("random");
  return std::make_unique<Naming>(std::move(registry), std::move(balancer), std::move(options));
}

}  // namespace omra::naming
