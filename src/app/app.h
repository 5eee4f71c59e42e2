// The agent's service object: the start routine that reads the configuration,
// builds the logger, resolves the host IP, starts the pipelines and serves the
// local HTTP API; the stop routine; and the service runner that either performs
// a control action or runs the agent until the service manager (or a signal in
// a terminal) stops it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "absl/status/statusor.h"
#include "app/service.h"
#include "app/system_logger.h"
#include "base/host_ip.h"
#include "config/config.h"
#include "log/log.h"

namespace omra::api {
class HttpServer;
}

namespace omra::app {

// Seams of the start routine; production defaults.
struct AppOptions {
  // Ends the process (an unreadable configuration ends it with status 2).
  std::function<void(int)> exit = [](int code) {
    std::fflush(nullptr);
    std::_Exit(code);
  };
  // Where "read config failed : %s" goes.
  std::FILE* err = stderr;
  // The value of HOST (read from the environment when not set).
  std::function<std::string()> host_env = [] {
    const char* v = std::getenv("HOST");
    return std::string(v != nullptr ? v : "");
  };
  std::function<absl::StatusOr<IPv4>()> read_local_ip = ReadLocalIP;
  // Steps 6-9: collectors, naming and the wiring task.
  std::function<void(const config::Config&, const log::Log&, const std::string&)>
      start_pipelines;
  // Step 4: registers the local API's routes (and middleware) on the engine,
  // which already has its request log and recovery. Unset: the agent's API.
  std::function<void(api::HttpServer&)> register_routes;
  // Steps 10-13, run after the pipelines: the agent-master steering (hash
  // ring, heartbeater, plugin reporter).
  std::function<void(const config::Config&, const log::Log&, const std::string&)>
      start_control;
  // Step 14, after the steering and before serving: the cgroup self-limits.
  // Unset: the limits of the [Cgroup] section on the host's cgroup mounts.
  std::function<void(const config::CgroupConfig&, const log::Log&)> apply_cgroup;
  // Deadline of the HTTP server's graceful shutdown.
  std::chrono::milliseconds shutdown_timeout = std::chrono::seconds(2);
  // Readable once the run should end (a signalfd of SIGINT and SIGTERM). The
  // API server stops serving by itself when it becomes readable, which lets
  // App::Run serve and wait for the stop on one thread. -1: none.
  int stop_fd = -1;
  SystemLogger* system_logger = nullptr;  // may be null
};

// Resolves the host IP: HOST unchanged when non-empty; else the first local
// address when Service.IP is exactly "auto"; else Service.IP when it is a
// dotted quad. Failures carry "read local ip err" or "wrong host ip : <ip>".
absl::StatusOr<std::string> ResolveHostIP(const std::string& host_env,
                                          const std::string& configured,
                                          const std::function<absl::StatusOr<IPv4>()>& read_local);

class AppInner {
 public:
  AppInner(std::string cfg_path, AppOptions options);
  ~AppInner();

  // The start routine. Returns when the HTTP API stops serving (or startup
  // failed); failures are logged by the panic guard, not returned.
  void Start();
  // The stop routine: HTTP shutdown (when serving), cancel, "agent stoped".
  void Stop();

  // Cancelled by Stop.
  std::stop_token Context() const { return stop_.get_token(); }
  // The logger once the start routine has built it.
  log::Log logger() const;
  // True once the HTTP API accepts connections.
  bool Serving() const { return serving_.load(); }
  // AppOptions::stop_fd.
  int stop_fd() const { return options_.stop_fd; }

 private:
  void StartGuarded(const log::Log& logger);
  // Marks the HTTP server as no longer serving and wakes Stop.
  void EndServing();

  const std::string cfg_path_;
  const AppOptions options_;
  std::stop_source stop_;
  std::atomic<bool> serving_{false};
  mutable std::mutex mu_;
  std::condition_variable serve_ended_cv_;
  bool serve_ended_ = false;                 // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  log::Log logger_;                          // guarded by mu_
  bool has_logger_ = false;                  // guarded by mu_
  std::shared_ptr<api::HttpServer> server_;  // guarded by mu_; set before binding
};

// The object the service runner drives through its two hooks.
class App {
 public:
  App(std::string cfg_path, AppOptions options);
  // Prints how the agent runs, starts the start routine on its own task and
  // returns at once.
  void Start(bool interactive);
  void Stop();
  // Prints how the agent runs, runs the start routine (and so serves the API)
  // on the calling thread, then waits until options.stop_fd is readable and
  // stops. Requires options.stop_fd.
  void Run(bool interactive);
  AppInner& inner() { return *inner_; }

 private:
  std::shared_ptr<AppInner> inner_;
};

std::unique_ptr<App> NewApp(std::string cfg_path, AppOptions options = {});

struct RunnerOptions {
  AppOptions app;
  ServiceControlOptions control;
  ServiceDefinition definition;
  // Interactive (terminal) run; detected when unset.
  std::optional<bool> interactive;
  // Blocks until the run should end; the default waits for SIGINT or SIGTERM
  // (which the caller must have blocked in every thread, see BlockStopSignals).
  std::function<void()> wait_for_stop;
  // Replaces the system logger (tests).
  SystemLogger* system_logger = nullptr;
};

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts
// later, so that the runner can wait for them. Call first thing in main.
void BlockStopSignals();

// The service runner: performs `action` when non-empty, otherwise runs the
// agent. Returns the process exit status (0; startup's own exit(2) aside).
int RunService(const std::string& cfg_path, const std::string& action,
               RunnerOptions options = {});

}  // namespace omra::app
