#include "naming/registry/etcd/etcd_registry.h"

#include <atomic>
#include <list>
#include <set>
#include <thread>
#include <utility>

#include "log/guard.h"
#include "log/log.h"
#include "naming/line_logger.h"

namespace omra::naming::etcd {

// Threads of the driver's tasks. Finished threads are joined when the next task
// starts, so a long-lived driver does not pile them up.
class TaskGroup {
 public:
  ~TaskGroup() { JoinAll(); }

  void Go(std::function<void()> body) {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([body = std::move(body), done] {
      log::Catch(log::Logger(), body);
      done->store(true);
    });
    tasks_.push_back(Task{std::move(thread), std::move(done)});
  }

  void JoinAll() {
    while (true) {
      std::list<Task> running;
      {
        std::lock_guard lock(mu_);
        running.swap(tasks_);
      }
      if (running.empty()) return;
      for (Task& task : running) task.thread.join();
    }
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;  // guarded by mu_
};

// What the monitor task of one registration waits for.
struct EtcdRegistry::MonitorEvent {
  enum class Kind { kKeepAliveEnd, kWatchResponse, kWatchEnd };
  Kind kind = Kind::kWatchEnd;
  WatchResult result;   // kWatchResponse
  absl::Status status;  // why a stream ended
};

namespace {

constexpr std::string_view kRoot = "/naming";

// Apps of a watched service by instance key; the list shows each address once.
std::vector<App> AppsList(const std::map<std::string, App>& by_key) {
  std::vector<App> apps;
  std::set<std::string> addresses;
  for (const auto& [key, app] : by_key) {
    if (addresses.insert(app.Address).second) apps.push_back(app);
  }
  return apps;
}

}  // namespace

std::string AppRegisterKey(const App& app) {
  return std::string(kRoot) + "/" + app.Name + "/" + app.Host + "_" + std::to_string(app.Port);
}

std::string AppRegisterPrefix(const std::string& name) {
  return std::string(kRoot) + "/" + name + "/";
}

absl::StatusOr<std::unique_ptr<EtcdRegistry>> EtcdRegistry::New(const Config& config,
                                                                EtcdOptions options) {
  ClientOptions client_options;
  client_options.endpoints = config.Servers;
  client_options.username = config.Username;
  client_options.password = config.Password;
  client_options.dial_timeout = options.dial_timeout;
  client_options.keepalive_time = options.keepalive_time;
  client_options.keepalive_timeout = options.keepalive_timeout;
  client_options.request_timeout = options.request_timeout;
  client_options.reconnect_backoff_initial = options.reconnect_backoff_initial;
  client_options.reconnect_backoff_max = options.reconnect_backoff_max;
  client_options.diagnostics = [diagnostics = options.diagnostics](std::string_view message) {
    if (diagnostics) {
      diagnostics(message);
    } else {
      StdLog().Print(message);
    }
  };
  absl::StatusOr<std::unique_ptr<EtcdClient>> client = EtcdClient::New(std::move(client_options));
  if (!client.ok()) return client.status();
  return std::unique_ptr<EtcdRegistry>(new EtcdRegistry(*std::move(client), std::move(options)));
}

EtcdRegistry::EtcdRegistry(std::unique_ptr<EtcdClient> client, EtcdOptions options)
    : options_(std::move(options)),
      client_(std::move(client)),
      watch_chan_(std::make_shared<Channel<WatchResponse>>(0)),
      tasks_(std::make_unique<TaskGroup>()),
      loop_(client_->NewWatchLoop()) {}

EtcdRegistry::~EtcdRegistry() {
  // Watch tasks blocked on the shared stream give up; every stream is cancelled,
  // so monitor tasks end their registrations; then wait for all of them.
  watch_chan_->Close();
  client_->Shutdown();
  loop_.reset();
  tasks_->JoinAll();
}

void EtcdRegistry::Diagnose(std::string_view message) const {
  if (options_.diagnostics) {
    options_.diagnostics(message);
  } else {
    StdLog().Print(message);
  }
}

absl::StatusOr<std::vector<std::pair<std::string, App>>> EtcdRegistry::FetchApps(
    const std::string& name, std::int64_t* revision, EtcdClient::Wait wait) {
  const std::string prefix = AppRegisterPrefix(name);
  absl::StatusOr<RangeResult> range = client_->Range(prefix, PrefixRangeEnd(prefix), wait);
  if (!range.ok()) return range.status();
  if (revision != nullptr) *revision = range->revision;
  std::vector<std::pair<std::string, App>> apps;
  for (const KeyValue& kv : range->kvs) {
    absl::StatusOr<App> app = ParseApp(kv.value);
    if (!app.ok()) {
      Diagnose("naming: etcd skip undecodable app, key: " + kv.key +
               ", error: " + std::string(app.status().message()));
      continue;
    }
    apps.emplace_back(kv.key, *std::move(app));
  }
  return apps;
}

absl::StatusOr<std::vector<App>> EtcdRegistry::Discover(const std::string& name) {
  auto keyed = FetchApps(name, nullptr, EtcdClient::Wait::kFailFast);
  if (!keyed.ok()) return keyed.status();
  std::vector<App> apps;
  apps.reserve(keyed->size());
  for (auto& [key, app] : *keyed) apps.push_back(std::move(app));
  return apps;
}

absl::StatusOr<WatchStream> EtcdRegistry::Watch(const std::string& name) {
  tasks_->Go([this, name] { WatchTask(name); });
  return watch_chan_;
}

void EtcdRegistry::WatchTask(const std::string& name) {
  std::int64_t revision = 0;
  // While no server answers, the snapshot read waits for one instead of failing
  // at once: the watch is then back as soon as the server accepts connections,
  // not only at the facade's next retry.
  auto apps = FetchApps(name, &revision, EtcdClient::Wait::kUntilConnected);
  if (!apps.ok()) {
    // Cancellations name the watch that ended: the shared stream may hand
    // them to the facade task of another name, which then restarts this one.
    watch_chan_->Send(WatchResponse{name, {}, true, apps.status()});
    return;
  }
  // Keyed by instance key, so that removing one of two instances with the same
  // address keeps the other, and a delete needs no previous value.
  std::map<std::string, App> snapshot;
  for (auto& [key, app] : *apps) snapshot[key] = std::move(app);
  if (options_.after_snapshot) options_.after_snapshot(name);
  // The snapshot first: a watch started after an outage or a cancellation
  // brings the cache up to date at once, not only at the next change. The
  // watch below starts after the snapshot's revision, so nothing is missed
  // while this waits for a reader.
  if (!watch_chan_->Send(WatchResponse{name, AppsList(snapshot), false, absl::OkStatus()})) return;

  // Start right after the snapshot's revision: no change between the read and the
  // watch is missed.
  const std::string prefix = AppRegisterPrefix(name);
  std::unique_ptr<Watcher> watcher = client_->Watch(WatchOptions{
      prefix, PrefixRangeEnd(prefix), revision + 1, /*prev_kv=*/true, /*progress_notify=*/true});
  WatchResult result;
  while (watcher->Next(&result)) {
    if (result.canceled) {
      watch_chan_->Send(WatchResponse{name, {}, true, result.error});
      return;
    }
    if (!result.error.ok()) {
      if (!watch_chan_->Send(WatchResponse{"", {}, false, result.error})) return;
      continue;
    }
    ApplyEvents(snapshot, result.events);
    if (!watch_chan_->Send(WatchResponse{name, AppsList(snapshot), false, absl::OkStatus()}))
      return;
  }
  watch_chan_->Send(WatchResponse{name, {}, true, watcher->status()});
}

void EtcdRegistry::ApplyEvents(std::map<std::string, App>& snapshot,
                               const std::vector<WatchEvent>& events) {
  for (const WatchEvent& event : events) {
    if (event.type == WatchEvent::Type::kDelete) {
      snapshot.erase(event.kv.key);
      continue;
    }
    absl::StatusOr<App> app = ParseApp(event.kv.value);
    if (!app.ok()) {
      // The key no longer holds an instance, as a fresh read would also find.
      Diagnose("naming: etcd skip undecodable app, key: " + event.kv.key +
               ", error: " + std::string(app.status().message()));
      snapshot.erase(event.kv.key);
      continue;
    }
    snapshot[event.kv.key] = *std::move(app);
  }
}

void EtcdRegistry::Post(std::chrono::steady_clock::time_point when, std::function<void()> work) {
  loop_->Post(when, std::move(work));
}

void EtcdRegistry::WatchOn(const std::string& name, const WatchSink& sink) {
  if (auto old = loop_watches_.find(name); old != loop_watches_.end()) {
    loop_->Remove(old->second);
    loop_watches_.erase(old);
  }
  std::int64_t revision = 0;
  // As a watch task: while no server answers, the snapshot read waits for one.
  auto apps = FetchApps(name, &revision, EtcdClient::Wait::kUntilConnected);
  if (!apps.ok()) {
    sink(WatchResponse{name, {}, true, apps.status()});
    return;
  }
  auto snapshot = std::make_shared<std::map<std::string, App>>();
  for (auto& [key, app] : *apps) (*snapshot)[key] = std::move(app);
  if (options_.after_snapshot) options_.after_snapshot(name);
  sink(WatchResponse{name, AppsList(*snapshot), false, absl::OkStatus()});

  const std::string prefix = AppRegisterPrefix(name);
  auto handle = std::make_shared<std::uint64_t>(0);
  *handle = loop_->Add(
      WatchOptions{prefix, PrefixRangeEnd(prefix), revision + 1, /*prev_kv=*/true,
                   /*progress_notify=*/true},
      [this, name, sink, snapshot, handle](const WatchResult& result) {
        if (result.canceled) {
          if (auto it = loop_watches_.find(name); it != loop_watches_.end() && it->second == *handle) {
            loop_watches_.erase(it);
          }
          sink(WatchResponse{name, {}, true, result.error});
          return;
        }
        if (!result.error.ok()) {
          sink(WatchResponse{"", {}, false, result.error});
          return;
        }
        ApplyEvents(*snapshot, result.events);
        sink(WatchResponse{name, AppsList(*snapshot), false, absl::OkStatus()});
      });
  loop_watches_[name] = *handle;
}

absl::StatusOr<NotifyStream> EtcdRegistry::Register(const App& app) {
  std::lock_guard lock(mu_);
  if (auto it = register_apps_.find(app.ID); it != register_apps_.end()) return it->second.notify;

  absl::StatusOr<std::int64_t> lease = client_->Grant(options_.lease_ttl_seconds);
  if (!lease.ok()) return lease.status();
  const std::string key = AppRegisterKey(app);
  absl::StatusOr<std::int64_t> put_revision = client_->Put(key, app.String(), *lease);
  if (!put_revision.ok()) return put_revision.status();  // the lease expires by itself

  NotifyStream notify = std::make_shared<Channel<NotifyMessage>>(1);
  auto events = std::make_shared<MonitorEvents>(8);
  absl::StatusOr<std::unique_ptr<LeaseKeepAlive>> keep_alive = client_->KeepAlive(
      *lease, std::chrono::seconds(options_.lease_ttl_seconds), [events](const absl::Status& why) {
        events->Send(MonitorEvent{MonitorEvent::Kind::kKeepAliveEnd, {}, why});
      });
  if (!keep_alive.ok()) return keep_alive.status();
  std::shared_ptr<LeaseKeepAlive> renewal = *std::move(keep_alive);

  // From the put on: a delete right after Register returns is not missed.
  std::shared_ptr<Watcher> own_key_watch = client_->Watch(
      WatchOptions{key, "", *put_revision + 1, /*prev_kv=*/false, /*progress_notify=*/true});

  // The monitor task owns both streams and destroys them only after the entry
  // has left register_apps_, so the cancel functions never outlive them.
  register_apps_[app.ID] = Registration{notify, [r = renewal.get()] { r->Cancel(); },
                                        [w = own_key_watch.get()] { w->Cancel(); }};
  tasks_->Go([this, id = app.ID, events, renewal, own_key_watch, notify] {
    MonitorTask(id, events, renewal, own_key_watch, notify);
  });
  return notify;
}

absl::Status EtcdRegistry::Deregister(const App& app) {
  std::lock_guard lock(mu_);
  absl::StatusOr<std::int64_t> deleted = client_->Delete(AppRegisterKey(app));
  if (!deleted.ok()) return deleted.status();
  if (auto it = register_apps_.find(app.ID); it != register_apps_.end()) {
    it->second.keep_alive_cancel();
    it->second.watch_cancel();
    register_apps_.erase(it);
  }
  return absl::OkStatus();
}

void EtcdRegistry::MonitorTask(const std::string& id, std::shared_ptr<MonitorEvents> events,
                               std::shared_ptr<LeaseKeepAlive> keep_alive,
                               std::shared_ptr<Watcher> own_key_watch, NotifyStream notify) {
  // Feeds the instance-key watch into the same event stream as the renewal's end.
  std::thread reader([events, own_key_watch] {
    WatchResult result;
    while (own_key_watch->Next(&result)) {
      if (!events->Send(MonitorEvent{MonitorEvent::Kind::kWatchResponse, result, {}})) return;
    }
    events->Send(MonitorEvent{MonitorEvent::Kind::kWatchEnd, {}, own_key_watch->status()});
  });

  std::string reason;
  while (reason.empty()) {
    std::optional<MonitorEvent> event = events->Receive();
    if (!event) break;  // not closed before the loop ends; kept for safety
    switch (event->kind) {
      case MonitorEvent::Kind::kKeepAliveEnd:
        reason = "keep alive error";
        break;
      case MonitorEvent::Kind::kWatchEnd:
        reason = "watch app key error";
        break;
      case MonitorEvent::Kind::kWatchResponse:
        if (!event->result.error.ok()) {
          Diagnose("naming: etcd watch app key error: " +
                   std::string(event->result.error.message()));
        }
        for (const WatchEvent& e : event->result.events) {
          if (e.type == WatchEvent::Type::kDelete) reason = "app key deleted";
        }
        break;
    }
  }
  if (reason.empty()) reason = "watch app key error";

  {
    std::lock_guard lock(mu_);
    if (auto it = register_apps_.find(id); it != register_apps_.end()) {
      register_apps_.erase(it);
    } else {
      reason = "app deregister";  // Deregister came first and cancelled both
    }
    // What the stop reason leaves running is stopped: after "keep alive error"
    // the watch, after "watch app key error" the renewal, after "app key
    // deleted" both. Cancelling a stream that has ended does nothing.
    if (reason != "app deregister") {
      keep_alive->Cancel();
      own_key_watch->Cancel();
    }
    notify->Send(NotifyMessage{true, reason});
    notify->Close();
  }
  events->Close();  // unblocks the reader and the renewal's end callback
  own_key_watch->Cancel();
  reader.join();
  keep_alive->Cancel();
}

}  // namespace omra::naming::etcd

namespace omra::naming {

absl::StatusOr<std::unique_ptr<Registry>> NewEtcdRegistry(const Config& config) {
  absl::StatusOr<std::unique_ptr<etcd::EtcdRegistry>> registry = etcd::EtcdRegistry::New(config);
  if (!registry.ok()) return registry.status();
  return std::unique_ptr<Registry>(*std::move(registry));
}

}  // namespace omra::naming
