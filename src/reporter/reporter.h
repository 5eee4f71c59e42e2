// The metric reporter: drains one producer's bounded queue of samples, gathers
// them into batches, posts each batch to a receiver instance over HTTP, and
// keeps what cannot be posted in a persistent file queue of its own, which it
// replays later in the order of storage.
//
// Delivery modes, decided on every flush: when the file queue is drained the
// batch is posted directly and cached on a transport failure; while stored
// batches wait, every batch goes to the file queue behind them, so newer
// samples never overtake stored ones. The file queue's reader replays up to
// 1000 stored entries per post (onQueue).
//
// The receiver is found through the naming facade: all instances of the
// receiver's service name, one picked by a consistent-hash ring keyed by the
// configured Service.IP, refreshed every 300 s.
//
// Tasks per reporter: the batching loop (Consume, run by the caller), the
// receiver refresh task and the file queue's reader task (both owned by the
// reporter). The receiver address is replaced whole under a lock. The token is
// a credential and never appears in a log entry.
//
// In the agent a reporter lives for the whole process. Destroying one (tests)
// stops its refresh task and its file queue; Consume must have returned before.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "filequeue/file_queue.h"
#include "log/log.h"
#include "metric/metric.h"
#include "metric/pipeline.h"
#include "naming/naming.h"

namespace omra::reporter {

// Periods, sizes and outputs of a reporter; the defaults are the production values.
struct Options {
  std::size_t batch_size = 1000;                            // samples that force a flush
  std::chrono::milliseconds flush_period{2000};             // flush period of the batching loop
  std::chrono::milliseconds refresh_period{300000};         // receiver refresh period
  std::chrono::milliseconds http_timeout{1000};             // whole exchange of one post
  int write_attempts = 3;                                   // attempts of one queue write
  std::int64_t max_bytes_per_file = 1073741824;             // file queue: bytes per data file
  std::chrono::milliseconds queue_reader_period{2000};      // file queue: pause between passes
  int entries_per_replay = 1000;                            // file queue: entries per replay post
  filequeue::Options queue_options;                         // file queue: retry interval, limits
  // Hash-ring key; the published configuration's Service.IP when empty.
  std::string ring_key;
  // The agent's logger; the process-wide one when unset.
  std::optional<log::Log> logger;
};

// Result of one post (httpReport).
enum class PostOutcome {
  kDelivered,        // accepted (2xx, Code 0 or no Status)
  kTransportFailed,  // no address, no connection, time-out, undecodable 2xx body
  kRejected,         // status 400 or above: dropped
  kReceiverError,    // Status with a non-zero Code: dropped
};

class MetricReporter : public metric::Consumer {
 public:
  ~MetricReporter() override;
  MetricReporter(const MetricReporter&) = delete;
  MetricReporter& operator=(const MetricReporter&) = delete;

  // The batching loop: batches of up to batch_size samples, flushed when full
  // (the flush period then restarts) or on every tick of the flush period. Runs
  // until the queue is closed and drained (never, in the agent), flushing what
  // is pending before it returns. The only reader of the queue.
  void Consume(metric::SampleQueue& queue) override;

  // Current receiver address ("host:port"), empty until a receiver was found.
  std::string ReceiverAddress() const;
  // One receiver lookup, as the refresh task does it.
  void refreshReceiverAddressOnce();
  // The queue directory (data directory + "/" + key).
  const std::string& QueueDir() const { return queue_->Dir(); }
  filequeue::Queue& Queue() { return *queue_; }

 private:
  friend absl::StatusOr<std::unique_ptr<MetricReporter>> TryNewMetricReporter(
      std::shared_ptr<naming::Naming>, const std::string&, const std::string&,
      const std::string&, const std::string&, const std::string&, Options);

  MetricReporter(std::shared_ptr<naming::Naming> naming, std::string dir, std::string key,
                 std::string token, std::string ns, std::string receiver_name, Options options);

  absl::Status mustCreateNewDisk();
  void refreshReceiverAddress();
  void flush(std::vector<metric::MetricSample>& batch);
  void sendOrCache(const std::vector<metric::MetricSample>& batch);
  void cache(const std::vector<metric::MetricSample>& batch);
  bool writeWithAttempts(const std::string& entry);
  bool send(const std::vector<metric::MetricSample>& batch);
  PostOutcome httpReport(const std::vector<metric::MetricSample>& batch);
  absl::Status onQueue(const std::vector<std::string>& entries);
  absl::Status quarantine(const std::string& entry, const absl::Status& why);
  void SetReceiverAddress(std::string address);

  const std::string dataDir;
  const std::string dirKey;
  const std::string token;
  const std::string namespace_;
  const std::string receiverRegisterName;
  const std::shared_ptr<naming::Naming> naming;
  const Options options_;
  const log::Log logger_;

  mutable std::mutex address_mu_;
  std::string receiverAddress;  // guarded by address_mu_

  // One connection-reusing HTTP handle; posts of the batching and reader tasks
  // take turns on it.
  std::mutex http_mu_;
  CURL* curl_ = nullptr;               // guarded by http_mu_
  struct curl_slist* headers_ = nullptr;  // guarded by http_mu_

  // Undecodable entries of the current replay batch already set aside, so that
  // an entry whose batch is offered again is not set aside twice. Cleared when
  // a batch is accepted. Reader task only.
  std::unordered_set<std::string> quarantined_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by stop_mu_
  std::thread refresher_;

  // Declared last: destroyed first, so its reader task (which calls onQueue)
  // ends before anything onQueue uses goes away.
  std::unique_ptr<filequeue::Queue> queue_;
};

// Builds a reporter: creates and initialises its file queue under
// dir + "/" + key, looks up the receiver once (synchronously, so the first batch
// already has an address when a receiver exists) and starts the refresh task.
// Fails with "init new file queue <dir>/<key> failed<queue error>" when the file
// queue cannot be initialised, and when the token or namespace contains a line
// break (they travel as HTTP header values).
absl::StatusOr<std::unique_ptr<MetricReporter>> TryNewMetricReporter(
    std::shared_ptr<naming::Naming> naming, const std::string& dir, const std::string& key,
    const std::string& token, const std::string& ns, const std::string& receiver_name,
    Options options = {});

// As TryNewMetricReporter, but a failure stops the process: the message is
// logged at error level, written to standard error, and the process exits with
// status 1.
std::unique_ptr<MetricReporter> NewMetricReporter(std::shared_ptr<naming::Naming> naming,
                                                  const std::string& dir, const std::string& key,
                                                  const std::string& token, const std::string& ns,
                                                  const std::string& receiver_name,
                                                  Options options = {});

// Drops every sample that carries a non-finite value (it cannot be written as
// JSON) and returns how many were dropped.
std::size_t DropNonFinite(std::vector<metric::MetricSample>& batch);

// The receiver's Status record as JSON, empty members left out.
std::string StatusJson(const metric::Status& status);

}  // namespace omra::reporter
