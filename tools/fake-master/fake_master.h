// A stand-in agent master: a gRPC server on a loopback port that answers
// Heartbeat, GetHostTask and KernalLogConf from a JSON task file and records
// every call.
//
// Task file (re-read whenever it is replaced or its size or modification time
// changes):
//   {"tasks":   [ProcessTask JSON, ...],   e.g. {"ID":1,"Name":"web","Conditions":[...]}
//    "ports":   [22, 80],
//    "plugins": [PluginTask JSON, ...],
//    "rules":   [KernalLogConf JSON, ...]}
// Message JSON uses the protocol's field names ("ID", "MetricUuid", "MD5", ...);
// an unknown field is an error; null leaves a field at its default; integers are
// numbers or decimal strings; enumerations are given by name ("MatchArgv") or
// number. A file that cannot be read or parsed keeps the previous content in
// force and is reported on standard error; a missing key means an empty list.
//
// Every call is recorded as one JSON object {"method": ..., "request": {...}}:
// kept in memory and, when a record path is set, appended as one line to that
// file. The Token field of requests is recorded as "<redacted>" (with
// "token_ok" telling whether it matched the expected token, when one is set).
//
// The other methods of the service answer UNIMPLEMENTED. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "kivoagentmaster/service.grpc.pb.h"
#include "nlohmann/json.hpp"

namespace grpc {
class Server;
}

namespace omra::tools {

// The parsed content of a task file.
struct MasterTasks {
  kivoagentmaster::GetHostTaskResp host_tasks;  // process tasks, plugins, ports
  kivoagentmaster::KernalLogConfResponse rules;
};

// Parses task-file JSON; the error names the key and what is wrong with it.
absl::StatusOr<MasterTasks> ParseMasterTasks(const std::string& json_text);

struct FakeMasterOptions {
  std::string host = "127.0.0.1";  // loopback only
  int port = 0;                    // 0: any free port
  std::string task_file;           // empty: answers carry no tasks
  std::string record_path;         // empty: calls are kept in memory only
  std::string expect_token;        // empty: tokens are not checked
  bool verbose = false;            // print each call to standard error
};

struct RecordedCall {
  std::string method;
  std::string json;  // the whole record line
};

class FakeMaster {
 public:
  explicit FakeMaster(FakeMasterOptions options);
  ~FakeMaster();
  FakeMaster(const FakeMaster&) = delete;
  FakeMaster& operator=(const FakeMaster&) = delete;

  // Binds and starts serving. Fails on a non-loopback host, a bind failure or
  // an unreadable task file.
  [[nodiscard]] absl::Status Start();
  void Stop();

  int port() const { return port_; }
  std::string address() const;

  // Every answer waits this long first (0: answer at once). A waiting answer
  // returns early when the server stops.
  void SetDelay(std::chrono::milliseconds delay) { delay_ms_ = delay.count(); }

  // Recorded calls so far, oldest first; optionally only those of one method.
  std::vector<RecordedCall> Calls(const std::string& method = "") const;
  std::size_t CallCount(const std::string& method) const;
  void ClearCalls();

 private:
  class Service;
  // The current tasks, re-reading the file when it changed.
  MasterTasks CurrentTasks();
  // Keeps and writes the record of one call; `req` as the JSON mapping prints it.
  void Record(const std::string& method, nlohmann::json req);
  void Delay();

  const FakeMasterOptions options_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::atomic<std::int64_t> delay_ms_{0};
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  MasterTasks tasks_;                 // guarded by mu_
  std::int64_t file_mtime_ns_ = -1;   // guarded by mu_
  std::int64_t file_size_ = -1;       // guarded by mu_
  std::uint64_t file_inode_ = 0;      // guarded by mu_
  std::vector<RecordedCall> calls_;   // guarded by mu_
};

}  // namespace omra::tools
