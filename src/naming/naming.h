// The naming facade: finds service instances by name in a registry (etcd or
// Consul) and keeps a local cache of every name it has been asked about.
//
// The first DiscoverAll of a name starts two tasks for it: a watch that files
// every watch response into the cache, and a periodic re-read (every 60 s by
// default). Concurrent registry reads of one name are merged into one. The
// facade's diagnostics go to the plain standard-error line logger.
//
// Thread-safe. In the agent one Naming lives for the whole process; destroying
// a Naming stops and joins its tasks (within about Options::stop_poll), which
// is what tests rely on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "naming/balancer.h"
#include "naming/container.h"
#include "naming/driver_table.h"
#include "naming/line_logger.h"
#include "naming/merge_group.h"
#include "naming/registry.h"

namespace omra::naming {

// Periods and outputs of a Naming; the defaults are the production values.
struct Options {
  // Period of the per-name re-read; the first re-read comes one period after the first lookup.
  std::chrono::milliseconds sync_period = std::chrono::seconds(60);
  // Retry delays: base after the first failure, doubled per further failure, at most max.
  // A registry watch that finds no server waits for one before it fails (etcd:
  // up to its request time-out), so the cap is short: the watch is back within
  // seconds of the registry's return, whatever the outage's length.
  std::chrono::milliseconds retry_base = std::chrono::milliseconds(100);
  std::chrono::milliseconds retry_max = std::chrono::seconds(1);
  // How long a blocked task waits before it looks whether the Naming is being destroyed.
  std::chrono::milliseconds stop_poll = std::chrono::milliseconds(200);
  // Diagnostics ("naming: Register error: ...", ...).
  LineLogger logger = StdLog();
  // Receives the name-mismatch text of a watch response (standard output by default).
  std::function<void(std::string_view)> stdout_writer;
};

class Naming {
 public:
  Naming(std::shared_ptr<Registry> registry, std::shared_ptr<Balancer> balancer,
         Options options = {});
  ~Naming();
  Naming(const Naming&) = delete;
  Naming& operator=(const Naming&) = delete;

  // All known instances of the service: the cached list when it is non-empty,
  // else a fresh registry read. Never fails: a failed read yields an empty list.
  [[nodiscard]] absl::StatusOr<std::vector<App>> DiscoverAll(const std::string& name);
  // One instance chosen by the balancer; "no endpoints available" when there is none.
  [[nodiscard]] absl::StatusOr<App> Discover(const std::string& name);
  // Registers the App, up to 3 attempts with the retry delays between them.
  // Concurrent registrations of the same App share one outcome.
  [[nodiscard]] absl::StatusOr<NotifyStream> Register(const App& app);
  // Deregisters the App, up to 3 attempts. Concurrent deregistrations of the
  // same App share one outcome; a running Register is never taken for one.
  [[nodiscard]] absl::Status Deregister(const App& app);

  // Whether watching has started for the name, and how many tasks have been
  // started overall; for tests and diagnostics.
  bool Watched(const std::string& name) const;
  std::size_t TaskCount() const;
  Container& container() { return container_; }

 private:
  friend class NamingPeer;  // tests: observes the request-merging groups

  void checkWatched(const std::string& name);
  void sync(const std::string& name);
  absl::StatusOr<std::vector<App>> syncContainer(const std::string& name);
  void watch(const std::string& name);
  // Fails always (a watch never ends well); sets delivered when any response arrived.
  absl::Status watchLoop(const std::string& name, bool& delivered);
  absl::StatusOr<NotifyStream> registerApp(const App& app);
  absl::Status deregisterApp(const App& app);
  void Start(std::function<void()> body);  // requires mu_ held for writing
  // Waits for d; false when the Naming is being destroyed.
  bool SleepFor(std::chrono::milliseconds d);
  bool SleepUntil(std::chrono::steady_clock::time_point deadline);

  const Options options_;
  const std::shared_ptr<Registry> registry_;
  const std::shared_ptr<Balancer> balancer_;
  Container container_;

  mutable std::shared_mutex mu_;
  std::set<std::string> watched_;   // guarded by mu_
  std::vector<std::thread> tasks_;  // guarded by mu_

  MergeGroup<absl::StatusOr<std::vector<App>>> reads_;
  MergeGroup<absl::StatusOr<NotifyStream>> registrations_;
  MergeGroup<absl::Status> deregistrations_;

  std::atomic<bool> stopping_{false};
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
};

// Builds the facade for the Config's Driver with the "random" balancer. Enters
// the built-in drivers first. Ends the process when the driver is not in the
// table or cannot be built.
std::unique_ptr<Naming> New(const Config& config, Options options = {});

}  // namespace omra::naming
