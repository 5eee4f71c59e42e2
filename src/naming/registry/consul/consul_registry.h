// The "consul" driver: service instances in a Consul agent's catalogue, each
// with a TCP health check run by the agent.
//
// Only the first configured endpoint is ever contacted. A non-empty password
// is the ACL token, sent as the "X-Consul-Token" header and never logged.
// Every Watch starts a plan task that long-polls the service's health with
// blocking queries and sends the passing instances into the one shared,
// unbuffered watch stream whenever the answer's index changes; errors are
// retried inside the plan with a growing delay. An answer whose index did not
// advance is followed by a pause of at least min_query_interval, so a server
// that answers at once cannot make the plan spin. Discover, like the watch,
// lists only passing instances, so the watch and the periodic re-read agree.
//
// Thread-safe. Destroying the driver stops its plan tasks and closes the watch
// stream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "naming/line_logger.h"
#include "naming/registry.h"
#include "naming/registry/consul/consul_api.h"
#include "naming/registry/consul/http_client.h"

namespace omra::naming {

struct ConsulOptions {
  // Deadline of an ordinary request (register, deregister, health query).
  std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
  // How long the agent may hold a blocking query before answering unchanged.
  std::chrono::milliseconds wait = std::chrono::minutes(5);
  // Delay after a failed plan query, doubled per further failure, at most retry_max.
  std::chrono::milliseconds retry_base = std::chrono::seconds(1);
  std::chrono::milliseconds retry_max = std::chrono::seconds(30);
  // A plan whose answer did not advance the index (a server that answers
  // blocking queries at once) waits this long after the previous request
  // started before it asks again.
  std::chrono::milliseconds min_query_interval = std::chrono::seconds(1);
  // Receives a line for every failed plan query and every skipped instance
  // (standard error by default).
  LineLogger logger = StdLog();
};

class Consul : public Registry {
 public:
  Consul(std::string base_url, std::string token, ConsulOptions options);
  ~Consul() override;

  absl::Status Deregister(const App& app) override;
  absl::StatusOr<std::vector<App>> Discover(const std::string& name) override;
  absl::StatusOr<NotifyStream> Register(const App& app) override;
  absl::StatusOr<WatchStream> Watch(const std::string& name) override;

  // Files the passing entries of one health answer for the service `name` as
  // a WatchResponse on the watch stream (AppName = name, also when nothing
  // passes); waits until a reader takes it. False once the driver stops.
  bool serviceHandler(const std::string& name, std::uint64_t index,
                      const std::vector<consul::HealthEntry>& entries);

 private:
  // GET /v1/health/service/<name>, blocking when index > 0.
  absl::StatusOr<std::pair<std::vector<consul::HealthEntry>, std::uint64_t>> Health(
      const std::string& name, std::uint64_t index, bool blocking);
  void RunPlan(const std::string& name);
  // The usable, passing instances of an answer, in answer order; the others
  // are skipped (unusable ones with a log line).
  std::vector<App> PassingApps(const std::vector<consul::HealthEntry>& entries,
                               bool with_metadata) const;
  bool SleepFor(std::chrono::milliseconds d);

  const ConsulOptions options_;
  const HttpClient client_;
  const WatchStream watch_chan_;

  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable stop_cv_;
  std::vector<std::thread> plans_;  // guarded by mu_
};

// Builds the driver for Config.Servers[0] ("host:port", or a URL with scheme).
// Fails for an empty Servers list and for an endpoint that is not a plain
// http:// URL (there is no TLS). Contacts nobody.
absl::StatusOr<std::shared_ptr<Registry>> NewConsul(const Config& config,
                                                    ConsulOptions options = {});

}  // namespace omra::naming
