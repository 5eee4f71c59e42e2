// The "etcd" registry driver: service instances as keys under "/naming" on an
// etcd v3 cluster.
//
// Instance key "/naming/<name>/<host>_<port>" holds the App's JSON text and is
// bound to a lease of 10 seconds that Register keeps alive. Discover reads the
// prefix "/naming/<name>/"; Watch follows it and delivers the full instance
// list first as read when the watch starts, then after every change, into one
// unbuffered stream shared by all watches of the driver. A watch started while
// no server answers waits for one (Discover fails at once).
//
// Thread-safe. The driver lives for the whole process in the agent; destroying
// it (tests) ends its watches and registrations and waits for their tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "naming/registry.h"
#include "naming/registry/etcd/etcd_client.h"

namespace omra::naming::etcd {

class TaskGroup;

// Settings with the production defaults; tests shorten them.
struct EtcdOptions {
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds keepalive_time{5000};
  std::chrono::milliseconds keepalive_timeout{5000};
  std::chrono::milliseconds request_timeout{5000};
  std::int64_t lease_ttl_seconds = 10;
  // Reconnect back-off of the client (and of its background authentication).
  std::chrono::milliseconds reconnect_backoff_initial{1000};
  std::chrono::milliseconds reconnect_backoff_max{5000};
  // Receives the driver's diagnostics, one message per call; by default they go
  // to the naming subsystem's standard-error line logger (StdLog).
  std::function<void(std::string_view)> diagnostics;
  // Called by a watch task between its snapshot read and the start of its watch
  // (tests change the registry in that window).
  std::function<void(const std::string& name)> after_snapshot;
};

// "/naming/<name>/<host>_<port>".
std::string AppRegisterKey(const App& app);
// "/naming/<name>/".
std::string AppRegisterPrefix(const std::string& name);

class EtcdRegistry final : public Registry, public FollowLoop {
 public:
  // Fails on an empty endpoint list, an unusable endpoint, or (with both user
  // name and password set) an authentication a server refused. When no server
  // answers, authentication goes on in the background and Discover and Watch
  // fail as unavailable until it succeeds.
  [[nodiscard]] static absl::StatusOr<std::unique_ptr<EtcdRegistry>> New(const Config& config,
                                                                         EtcdOptions options = {});
  ~EtcdRegistry() override;

  // Deletes the instance key and stops the instance's renewal and watch.
  absl::Status Deregister(const App& app) override;
  // All decodable instances under the service prefix, in key order.
  absl::StatusOr<std::vector<App>> Discover(const std::string& name) override;
  // Writes the instance key with a fresh lease and keeps it alive. The stream
  // gets one NotifyMessage when the registration ends ("keep alive error",
  // "watch app key error", "app key deleted", "app deregister") and is closed.
  // Registering an App that is registered returns its existing stream.
  absl::StatusOr<NotifyStream> Register(const App& app) override;
  // Starts one watch task for the name and returns the shared stream.
  absl::StatusOr<WatchStream> Watch(const std::string& name) override;

  // One thread reads the watches of every name started with WatchOn, on one
  // stream, and runs the posted work; it starts with the first Post.
  FollowLoop* Loop() override { return this; }
  void Post(std::chrono::steady_clock::time_point when, std::function<void()> work) override;
  // As a watch task does (snapshot first, waiting for a connection, then the
  // full list after every change), on the loop, into `sink`.
  void WatchOn(const std::string& name, const WatchSink& sink) override;

 private:
  // What a registered instance holds; the monitor task owns the streams.
  struct Registration {
    NotifyStream notify;
    std::function<void()> keep_alive_cancel;
    std::function<void()> watch_cancel;
  };
  struct MonitorEvent;
  using MonitorEvents = Channel<MonitorEvent>;

  EtcdRegistry(std::unique_ptr<EtcdClient> client, EtcdOptions options);

  // Decodable instances under the service prefix with their keys, in key order;
  // `revision` receives the store revision of the read.
  absl::StatusOr<std::vector<std::pair<std::string, App>>> FetchApps(const std::string& name,
                                                                     std::int64_t* revision,
                                                                     EtcdClient::Wait wait);
  void WatchTask(const std::string& name);
  // Applies a watch response's events to a snapshot keyed by instance key.
  void ApplyEvents(std::map<std::string, App>& snapshot, const std::vector<WatchEvent>& events);
  void MonitorTask(const std::string& id, std::shared_ptr<MonitorEvents> events,
                   std::shared_ptr<LeaseKeepAlive> keep_alive,
                   std::shared_ptr<Watcher> own_key_watch, NotifyStream notify);
  void Diagnose(std::string_view message) const;

  const EtcdOptions options_;
  std::unique_ptr<EtcdClient> client_;
  const WatchStream watch_chan_;  // unbuffered, shared by every watch task
  std::mutex mu_;  // serialises Register, Deregister and the end of each monitor task
  std::map<std::string, Registration> register_apps_;  // guarded by mu_; by App ID
  std::unique_ptr<TaskGroup> tasks_;                   // watch and monitor tasks
  std::unique_ptr<WatchLoop> loop_;                    // the WatchOn watches
  std::map<std::string, std::uint64_t> loop_watches_;  // loop thread only; by name
};

}  // namespace omra::naming::etcd

namespace omra::naming {

// The driver factory entered in the driver table under "etcd", with the
// production settings. A construction failure is the caller's to treat as fatal.
[[nodiscard]] absl::StatusOr<std::unique_ptr<Registry>> NewEtcdRegistry(const Config& config);

}  // namespace omra::naming
