// The agent's local HTTP API: the route list, the running configuration (its
// secrets masked), counters, the version, the process tasks and a way to change
// one, the agent's own metrics in the Prometheus text format, and profiling
// routes under "/debug/pprof/".
//
// Every answer carries the CORS headers (the request's origin echoed); OPTIONS
// on any path answers 204 at once. Paths and methods without a route answer
// 404 "404 page not found". A handler that fails answers 500 with an empty
// body, its failure goes to standard error, and the server keeps serving. One
// request-log line per request goes to standard output.
//
// The engine (HttpServer) multiplexes every connection on one thread and runs
// handlers on at most kWorkers threads, started on demand and ended after a
// moment without requests; further requests wait until a worker is free, so
// a slow request delays others only once every worker is busy. An idle
// keep-alive connection is closed after kKeepAliveSeconds.
//
// Handlers run concurrently, one per worker thread; they read the
// configuration (read-only after startup), the task registry (its own lock),
// the metrics registry (its own lock), the counters and the version (atomic).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "api/http_server.h"
#include "config/config.h"
#include "master/task_registry.h"
#include "nlohmann/json.hpp"
#include "selfmetrics/registry.h"

namespace omra::api {

// The build version served by "/api/version"; set by the entry point.
void SetVersion(std::string version);
std::string Version();

// Counters of "/api/status". Nothing in the agent changes them.
extern std::atomic<std::int64_t> CollectCount;
extern std::atomic<std::int64_t> ErrorCount;

inline constexpr char kJsonContentType[] = "application/json; charset=utf-8";
inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr char kSecretMask[] = "******";

// The API answers a few local callers (an operator, a scraper, a profiler);
// every route answers from memory or /proc within milliseconds. The engine's
// defaults are the API's settings.
inline constexpr std::size_t kWorkers = HttpServerOptions{}.max_workers;
inline constexpr int kKeepAliveSeconds =
    static_cast<int>(HttpServerOptions{}.keep_alive.count() / 1000);

// What the routes read and where the engine writes; production defaults.
struct Options {
  std::function<config::Config()> config = config::GetConfig;
  master::TaskRegistry* jobs = nullptr;                 // the process-wide one when null
  selfmetrics::Registry* metrics = nullptr;             // the process-wide one when null
  std::FILE* out = stdout;                              // request log, debug route list
  std::FILE* err = stderr;                              // failures of handlers
  std::string cmdline_path = "/proc/self/cmdline";      // profiling: command line
  std::string proc_self = "/proc/self";                 // profiling: threads, memory
};

// Step 4 of startup: the engine's request-log and recovery behaviour, and the
// answer to unrouted requests.
void NewEngine(HttpServer& engine, const Options& options = {});

// Adds the CORS middleware and registers the routes. With Log.Debug false
// nothing but the request log is written; with it, the routes are listed on
// standard output once.
void Route(HttpServer& engine, const Options& options = {});

// The six-entry route description table of "/api".
nlohmann::json RouteTable();

// The configuration as "/api/config" shows it: one object per section, the
// registry password, the token and any password inside an endpoint URL masked.
nlohmann::ordered_json ConfigView(const config::Config& cfg);

// A process task in its JSON form: keys whose value is zero or empty left out.
nlohmann::ordered_json TaskJson(const master::ProcessTask& task);
// Reads a process task from its JSON form; keys are matched without regard to
// case and unknown keys are ignored. Fails on a value of the wrong type.
absl::StatusOr<master::ProcessTask> TaskFromJson(const nlohmann::json& value);

}  // namespace omra::api
