// A stand-in Consul agent for tests and hand use: the agent endpoints the
// "consul" naming driver relies on, kept in memory.
//
//   PUT  /v1/agent/service/register            register or replace a service (JSON body)
//   PUT  /v1/agent/service/deregister/<id>     404 "Unknown service ID" when absent
//   GET  /v1/health/service/<name>[?passing]   health entries; blocking with ?index=&wait=
//   PUT  /v1/agent/check/{pass,warn,fail}/service:<id>   set a service's check status
//   PUT  /fake/status/<id>                     set a service's check status to the
//                                              body, verbatim (also "" or an unknown word)
//   GET  /fake/stats                           {"requests": n} (requests served so far)
//
// Every change bumps a global index; a service's answer carries the index of
// the last change to that service name in "X-Consul-Index". A blocking query
// with an index equal to the current one is held until that service changes
// or the wait (default 5m, at most 10m) runs out. New services start with the
// status given at construction ("passing" by default). With run_checks set,
// the fake runs each registration's TCP check itself instead: every Interval it
// connects to the TCP target within Timeout and sets passing or critical, and it
// removes a service that has stayed critical for DeregisterCriticalServiceAfter.
// With `blocking` set to "at-once" a blocking query is answered at once with
// the unchanged index, with "zero-index" at once with X-Consul-Index 0: the two
// ways a misbehaving server can make a client's long poll spin. The port of a
// registration is kept as the number sent, so bad ports (80.5, -1, 1e300) reach
// the client.
// When a token is set,
// every /v1 request must carry it in "X-Consul-Token" (else 403).
// Thread-safe; the server uses a large thread pool so long polls do not starve
// other requests.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace omra::fakeconsul {

struct Options {
  std::string token;                       // required ACL token; empty = none
  std::string initial_status = "passing";  // check status of a new service
  std::string node = "fake-node";
  std::string node_address = "127.0.0.1";
  int threads = 64;
  bool run_checks = false;
  std::string blocking = "hold";  // "hold", "at-once" or "zero-index"
};

class FakeConsul {
 public:
  explicit FakeConsul(Options options);
  ~FakeConsul();

  // Binds host:port (port 0 = any free port) and returns the bound port, or -1.
  int Bind(const std::string& host, int port);
  // Serves until Stop; blocks.
  void Serve();
  void Stop();

  std::uint64_t Requests() const;

 private:
  struct Service {
    std::string id, name, address;
    nlohmann::json port = 0;  // as registered
    std::map<std::string, std::string> meta;
    std::string status;
    std::string check_output;
    // TCP check, run only with Options::run_checks.
    std::string tcp;
    std::int64_t interval_ms = 0, timeout_ms = 0, deregister_after_ms = 0;
    std::chrono::steady_clock::time_point next_check{}, critical_since{};
  };

  void Routes();
  void RunChecks();
  bool Authorized(const httplib::Request& req, httplib::Response& res) const;
  void Touch(const std::string& name);                                       // requires mu_ held
  std::string HealthBody(const std::string& name, bool passing_only) const;  // requires mu_

  const Options options_;
  httplib::Server server_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Service> services_;          // by ID; guarded by mu_
  std::map<std::string, std::uint64_t> name_index_;  // last change per name; guarded by mu_
  std::uint64_t index_ = 1;                          // guarded by mu_
  std::uint64_t requests_ = 0;                       // guarded by mu_
  bool stopping_ = false;                            // guarded by mu_
  std::thread checker_;                              // runs RunChecks with run_checks
};

// Parses a Consul duration such as "150ms", "10s", "5m", "1h"; -1 when malformed.
std::int64_t ParseDurationMs(const std::string& text);

}  // namespace omra::fakeconsul
