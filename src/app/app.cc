#include "app/app.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/api.h"
#include "app/control.h"
#include "app/pipelines.h"
#include "base/str_util.h"
#include "cgroup/cgroup.h"
#include "log/guard.h"

namespace omra::app {
namespace {

// Service.Port as a TCP port; empty means any free port.
absl::StatusOr<int> ParsePort(const std::string& ip, const std::string& port) {
  if (port.empty()) return 0;
  int value = -1;
  const auto res = std::from_chars(port.data(), port.data() + port.size(), value);
  if (res.ec != std::errc() || res.ptr != port.data() + port.size() || value < 0 ||
      value > 65535) {
    return absl::InvalidArgumentError(Cat("listen tcp: address ", ip, ":", port, ": invalid port"));
  }
  return value;
}

// Whether fd (if any) is readable, waiting up to timeout_ms (-1: until it
// is; a descriptor that fails counts as readable then).
bool Readable(int fd, int timeout_ms) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int n = 0;
  while ((n = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  return n != 0;
}

}  // namespace

absl::StatusOr<std::string> ResolveHostIP(
    const std::string& host_env, const std::string& configured,
    const std::function<absl::StatusOr<IPv4>()>& read_local) {
  if (!host_env.empty()) return host_env;  // used as given
  if (configured == "auto") {
    absl::StatusOr<IPv4> ip = read_local();
    if (!ip.ok()) return absl::UnavailableError(std::string(ip.status().message()));
    return FormatIPv4(*ip);
  }
  if (!IsIP(configured)) return absl::InvalidArgumentError("wrong host ip : " + configured);
  return configured;
}

AppInner::AppInner(std::string cfg_path, AppOptions options)
    : cfg_path_(std::move(cfg_path)), options_(std::move(options)) {}

AppInner::~AppInner() = default;

log::Log AppInner::logger() const {
  std::lock_guard lock(mu_);
  return logger_;
}

void AppInner::Start() {
  absl::StatusOr<config::Config> cfg = config::ReadConfigFile(cfg_path_);
  if (!cfg.ok()) {
    std::fprintf(options_.err, "read config failed : %s\n",
                 std::string(cfg.status().message()).c_str());
    std::fflush(options_.err);
    options_.exit(2);
    return;
  }
  config::SetConfig(*cfg);

  log::Log logger = log::NewLogger(cfg->Log.Dir, cfg->Log.File, cfg->Log.Level);
  {
    std::lock_guard lock(mu_);
    logger_ = logger;
    has_logger_ = true;
  }
  log::Catch(logger, [&] { StartGuarded(logger); });
  logger.Sync();
}

void AppInner::StartGuarded(const log::Log& logger) {
  config::Config cfg = config::GetConfig();

  // The local HTTP API engine and its routes.
  api::HttpServerOptions server_options;
  server_options.stop_fd = options_.stop_fd;
  server_options.stop_timeout = options_.shutdown_timeout;
  auto server = std::make_shared<api::HttpServer>(server_options);
  api::NewEngine(*server);
  if (options_.register_routes) {
    options_.register_routes(*server);
  } else {
    api::Route(*server);
  }

  absl::StatusOr<std::string> ip = ResolveHostIP(
      options_.host_env ? options_.host_env() : std::string(), cfg.Service.IP,
      options_.read_local_ip ? options_.read_local_ip : ReadLocalIP);
  if (!ip.ok()) {
    if (ip.status().code() == absl::StatusCode::kUnavailable) {
      if (options_.system_logger != nullptr) {
        options_.system_logger->Error("read local ip err " + std::string(ip.status().message()));
      }
      throw log::PanicMessage{"read local ip err"};
    }
    throw log::PanicMessage{std::string(ip.status().message())};
  }
  cfg.Service.IP = *ip;
  config::SetConfig(cfg);

  if (!cfg.HasReceiver) {
    throw log::PanicMessage{"config: the [Receiver] section is missing"};
  }
  std::shared_ptr<naming::Naming> naming;
  if (options_.start_pipelines) {
    options_.start_pipelines(cfg, logger, *ip);
  } else {
    naming = StartPipelines(cfg, logger, *ip);
  }

  // The hash ring, heartbeater and plugin reporter (agent-master steering),
  // then the cgroup self-limits, in that order. The steering shares the naming
  // facade of the pipelines, so it starts by default only with them.
  if (options_.start_control) {
    options_.start_control(cfg, logger, *ip);
  } else if (naming != nullptr) {
    StartControl(cfg, logger, *ip, std::move(naming));
  }
  if (options_.apply_cgroup) {
    options_.apply_cgroup(cfg.Cgroup, logger);
  } else {
    cgroup::Cgroup(logger).StartControl(cfg.Cgroup.Enable, cfg.Cgroup.Memory, cfg.Cgroup.Cpu);
  }

  absl::StatusOr<int> port = ParsePort(*ip, cfg.Service.Port);
  if (!port.ok()) {
    logger.Error("agent http exit", {log::Error(port.status())});
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // stopped while starting: never serve
    server_ = server;
  }
  if (absl::Status bound = server->Bind(*ip, *port); !bound.ok()) {
    logger.Error("agent http exit", {log::Error(Cat("listen tcp ", *ip, ":", cfg.Service.Port,
                                                    ": ", std::string(bound.message())))});
    EndServing();
    return;
  }
  serving_ = true;
  const bool clean = server->Listen();
  serving_ = false;
  bool closed = Readable(options_.stop_fd, 0);
  {
    std::lock_guard lock(mu_);
    closed = closed || stopping_;
  }
  logger.Error("agent http exit",
               {log::Error(clean && closed ? "http: Server closed" : "http: server stopped serving")});
  // Stop waits for this, so the entry above is written before the process ends.
  EndServing();
}

void AppInner::EndServing() {
  {
    std::lock_guard lock(mu_);
    serve_ended_ = true;
  }
  serve_ended_cv_.notify_all();
}

void AppInner::Stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  if (server_ != nullptr) {
    // The server closes its listening socket and idle connections at once
    // and lets requests in progress finish; wait for that until the deadline.
    server_->Stop();
    serve_ended_cv_.wait_until(lock,
                               std::chrono::steady_clock::now() + options_.shutdown_timeout,
                               [this] { return serve_ended_; });
  }
  stop_.request_stop();
  // What the reporters hold in memory goes to their file queues for the next
  // run; the start routine may need the lock meanwhile.
  lock.unlock();
  StopPipelines(std::chrono::steady_clock::now() + options_.shutdown_timeout);
  lock.lock();
  if (has_logger_) logger_.Warn("agent stoped");
}

App::App(std::string cfg_path, AppOptions options)
    : inner_(std::make_shared<AppInner>(std::move(cfg_path), std::move(options))) {}

namespace {

void PrintHowItRuns(bool interactive) {
  std::fputs(interactive ? "running in terminal\n" : "running under service manager\n", stdout);
  std::fflush(stdout);
}

void RunStartRoutine(AppInner& inner) {
  try {
    inner.Start();
  } catch (...) {
    // Before the logger exists there is nowhere else to report it.
    std::fputs("start routine failed before the logger existed\n", stderr);
  }
}

}  // namespace

void App::Start(bool interactive) {
  PrintHowItRuns(interactive);
  std::thread([inner = inner_] { RunStartRoutine(*inner); }).detach();
}

void App::Stop() { inner_->Stop(); }

void App::Run(bool interactive) {
  PrintHowItRuns(interactive);
  // Returns when the stop descriptor ended the serving, or early when the
  // start failed or the API could not serve: the agent then goes on without
  // its API until it is told to stop.
  RunStartRoutine(*inner_);
  Readable(inner_->stop_fd(), -1);
  inner_->Stop();
}

std::unique_ptr<App> NewApp(std::string cfg_path, AppOptions options) {
  return std::make_unique<App>(std::move(cfg_path), std::move(options));
}



namespace {

// Keeps the object alive (and reachable) until the process ends.
void KeepUntilExit(std::shared_ptr<void> object) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  std::lock_guard lock(mu);
  kept->push_back(std::move(object));
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void WaitForStopSignal() {
  const sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

// A descriptor readable while a stop signal is pending (the signals are
// blocked, so they stay pending until read), or -1. Kept open until the
// process ends.
int StopSignalFd() {
  const sigset_t set = StopSignals();
  return ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int RunService(const std::string& cfg_path, const std::string& action, RunnerOptions options) {
  const bool on_signals = !options.wait_for_stop;
  if (on_signals) {
    BlockStopSignals();
    options.wait_for_stop = WaitForStopSignal;  // used when no signalfd can be had
  }
  ::signal(SIGPIPE, SIG_IGN);
  const bool interactive = options.interactive.value_or(IsInteractive());

  // The system logger and the queue of its own write failures (which the
  // logger drains itself, right after the write that failed) live until the
  // process ends: tasks started below may still log while it ends.
  auto errors = std::make_shared<Channel<std::string>>(5);
  KeepUntilExit(errors);
  SystemLogger* system_logger = options.system_logger;
  if (system_logger == nullptr) {
    absl::StatusOr<std::unique_ptr<SystemLogger>> created =
        NewSystemLogger(interactive, options.definition.Name, errors.get());
    if (!created.ok()) {
      std::fprintf(stderr, "create system logger failed:  %s\n",
                   std::string(created.status().message()).c_str());
      return 0;
    }
    system_logger = created->get();
    KeepUntilExit(std::shared_ptr<SystemLogger>(std::move(*created)));
  }

  if (!action.empty()) {
    absl::Status s = ControlService(options.definition, action, options.control);
    if (!s.ok()) {
      system_logger->Info("supported actions: " + QuotedActions());
      system_logger->Error(std::string(s.message()));
    }
    return 0;
  }

  options.app.system_logger = system_logger;
  if (const int stop_fd = on_signals ? StopSignalFd() : -1; stop_fd >= 0) {
    // The stop signals arrive on a descriptor the API server also polls: the
    // thread that serves the API is the one that waits for them.
    options.app.stop_fd = stop_fd;
    NewApp(cfg_path, options.app)->Run(interactive);
    return 0;
  }
  std::unique_ptr<App> app = NewApp(cfg_path, options.app);
  app->Start(interactive);
  options.wait_for_stop();
  app->Stop();
  return 0;
}

}  // namespace omra::app
