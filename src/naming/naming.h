// The naming facade: finds service instances by name in a registry (etcd or
// Consul) and keeps a local cache of every name it has been asked about.
//
// The first DiscoverAll of a name starts following it, which keeps its cache
// entry current: the registry's watch of the name is followed, every response
// filed into the cache, the watch re-started with a growing delay when it
// ends, and the name re-read periodically (every 60 s by default). With a
// registry that reads all of its watches on one thread of its own (etcd), all
// of that runs on that thread for every name: no task of the facade's own.
// Otherwise (Consul) one task per name does it, blocked on the watch stream,
// its next re-read or its retry delay; it does not poll. Concurrent registry
// reads of one name are merged into one. The facade's diagnostics go to the
// plain standard-error line logger.
//
// Thread-safe. In the agent one Naming lives for the whole process; destroying
// a Naming wakes and joins its tasks at once (a registry read under way is
// finished first), which is what tests rely on. The facade is the reader of
// the watch streams its registry hands out: it closes them when destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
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

  // Whether watching has started for the name, and how many tasks of its own
  // the facade has started overall (one per name; none with a registry that
  // has a loop); for tests and diagnostics.
  bool Watched(const std::string& name) const;
  std::size_t TaskCount() const;
  Container& container() { return container_; }

 private:
  friend class NamingPeer;  // tests: observes the request-merging groups

  // When the task of one name re-reads it next.
  struct Schedule {
    std::chrono::steady_clock::time_point next_sync;
  };

  void checkWatched(const std::string& name);
  // The task of one name: watch, re-watch after failures, periodic re-reads.
  void follow(const std::string& name);
  // Re-reads the name when its re-read is due and schedules the next; false when not due.
  bool syncIfDue(const std::string& name, Schedule& schedule);
  absl::StatusOr<std::vector<App>> syncContainer(const std::string& name);
  // Fails always (a watch never ends well); sets delivered when any response
  // arrived. Runs the re-reads that fall due while it waits for responses.
  absl::Status watchLoop(const std::string& name, Schedule& schedule, bool& delivered);
  // Records a stream to close on destruction; false when the Naming is being destroyed.
  bool Follow(const WatchStream& stream);
  absl::StatusOr<NotifyStream> registerApp(const App& app);
  absl::Status deregisterApp(const App& app);
  void Start(std::function<void()> body);  // requires mu_ held for writing
  // Following on the registry's loop: runs fn(name) there at `when` unless
  // the facade is gone by then.
  void PostOnLoop(std::chrono::steady_clock::time_point when,
                  void (Naming::*fn)(const std::string&), const std::string& name);
  void watchOnLoop(const std::string& name);
  void resyncOnLoop(const std::string& name);
  void onLoopResponse(const std::string& name, WatchResponse resp);
  // Waits until the deadline; false when the Naming is being destroyed.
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

  std::atomic<bool> stopping_{false};  // set under stop_mu_
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  std::set<WatchStream> streams_;  // guarded by stop_mu_; watch streams being read

  // Work posted to the registry's loop reaches the facade through this, and
  // only while it lives; the lock is held while the work runs (recursive: a
  // registry may answer a call made from the loop on the same thread).
  struct LoopGuard {
    std::recursive_mutex mu;
    Naming* naming = nullptr;  // guarded by mu; null once the facade is gone
  };
  const std::shared_ptr<LoopGuard> guard_;
  // A name followed on the loop: its retry count and its next re-read.
  struct Followed {
    int failures = 0;
    bool delivered = false;  // a response arrived since the watch (re)started
    std::chrono::steady_clock::time_point next_sync;
  };
  std::map<std::string, Followed> followed_;  // loop thread only
};

// Builds the facade for the Config's Driver with the "random" balancer. Enters
// the built-in drivers first. Ends the process when the driver is not in the
// table or cannot be built.
std::unique_ptr<Naming> New(const Config& config, Options options = {});

}  // namespace omra::naming
