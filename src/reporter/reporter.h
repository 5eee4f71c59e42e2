// The metric reporter: drains one producer's bounded queue of samples, gathers
// them into batches, posts each batch to a receiver instance over HTTP, and
// keeps what cannot be posted in a persistent file queue of its own, which it
// replays later in the order of storage.
//
// Delivery modes, decided on every flush: when the file queue is drained the
// batch is posted directly and cached when it is not delivered; while stored
// batches wait, every batch goes to the file queue behind them, so newer
// samples never overtake stored ones and the batching loop never waits for the
// receiver. The file queue's reader replays up to 1000 stored entries per
// batch, sent as bounded posts in storage order (onQueue); a failing replay is
// retried with a growing pause.
//
// A post is delivered on a 2xx answer. Redirects, 408, 429 and 5xx are not
// delivered (the batch is kept); any other 4xx and a non-zero receiver Code
// drop the batch. Repeated identical failures are logged once and then at most
// once per failure_log_interval, with the number of repeats.
//
// The receiver is found through the naming facade: all instances of the
// receiver's service name, one picked by a consistent-hash ring keyed by the
// configured Service.IP, refreshed every 300 s.
//
// Tasks: the reporters of a process share one. It drains every
// attached reporter's sample queue and flushes each reporter's batch when it
// is full and on the flush period, reporters in turn; the periods of all
// reporters fall on one tick (a reporter whose tick is within a quarter period
// is flushed with the others). The task wakes when a queue holds what
// fills its reporter's batch (a full queue always wakes it), when a queue is
// closed, and on the tick. A receiver that does not answer costs each
// reporter one post time-out: its batch goes to its file queue, and so do its
// later batches while that backlog waits, so the others are not held up.
// After the sends of a round, the same task looks the receiver up for every
// reporter whose refresh is due (one lookup per naming facade and name, shared
// by the reporters due within a tenth of their period; a cached name costs no
// registry call) and sets each reporter's address. Each file queue runs a
// reader task of its own only while it holds a backlog. The shared task runs
// while any reporter needs it. The receiver address is
// replaced whole under a lock. The token is a credential and never appears in
// a log entry.
//
// In the agent a reporter lives for the whole process. Destroying one (tests)
// detaches it from the shared task and stops its file queue; Consume must
// have returned before.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/http_client.h"
#include "filequeue/file_queue.h"
#include "log/log.h"
#include "metric/metric.h"
#include "metric/pipeline.h"
#include "naming/naming.h"
#include "selfmetrics/pipeline.h"

namespace omra::reporter {

// Periods, sizes and outputs of a reporter; the defaults are the production values.
struct Options {
  std::size_t batch_size = 1000;                            // samples that force a flush
  std::chrono::milliseconds flush_period{2000};             // flush period of the batching loop
  std::chrono::milliseconds refresh_period{300000};         // receiver refresh period
  // Refresh period while no receiver is known yet (registry or receiver not
  // up at start): samples queue on disk and go out soon after one appears.
  std::chrono::milliseconds unknown_receiver_refresh_period{5000};
  std::chrono::milliseconds http_timeout{1000};             // whole exchange of one direct post
  std::chrono::milliseconds replay_http_timeout{10000};     // whole exchange of one replay post
  std::size_t replay_max_samples = 10000;                   // samples per replay post
  std::size_t replay_max_body_bytes = 4 << 20;              // body bytes per replay post (about)
  std::size_t max_answer_bytes = 1 << 20;                   // longer answers fail the exchange
  // Pause before a failed replay is retried: initial, doubled per further
  // failure up to max, each drawn at random from its upper half.
  std::chrono::milliseconds replay_backoff_initial{100};
  std::chrono::milliseconds replay_backoff_max{5000};
  // Identical failures are logged at most once per this interval.
  std::chrono::milliseconds failure_log_interval{60000};
  // A file queue that cannot be set up is set up again this often; until it
  // is, batches are posted directly and dropped when that fails, with one
  // counted Error per drop_log_interval.
  std::chrono::milliseconds queue_retry_period{60000};
  std::chrono::milliseconds drop_log_interval{60000};
  int write_attempts = 3;                                   // attempts of one queue write
  std::int64_t max_bytes_per_file = 1073741824;             // file queue: bytes per data file
  std::chrono::milliseconds queue_reader_period{2000};      // file queue: pause between passes
  int entries_per_replay = 1000;                            // file queue: entries per replay post
  filequeue::Options queue_options;                         // file queue: retry interval, limits
  // Where idle connections to receivers wait between posts; when unset, the
  // pool that every reporter of the process shares, so that the posts of one
  // round of the shared task go over one connection.
  std::shared_ptr<HttpConnectionPool> connection_pool;
  // Hash-ring key; the published configuration's Service.IP when empty.
  std::string ring_key;
  // The agent's logger; the process-wide one when unset.
  std::optional<log::Log> logger;
};

// Result of one post (httpReport).
enum class PostOutcome {
  kDelivered,        // accepted (2xx, Code 0 or no Status)
  kTransportFailed,  // no address, no connection, time-out, undecodable or oversized answer
  kNotDelivered,     // 1xx/3xx, 408, 429 or 5xx: the receiver did not take it, kept
  kRejected,         // any other status of 400 or above: dropped
  kReceiverError,    // Status with a non-zero Code: dropped
};

// How the answer status of a post is treated.
PostOutcome OutcomeOfStatus(long status);

// Logs a failure unless the same failure (same key) was logged less than an
// interval ago; then it only counts it. The next entry written for the key
// carries the count as "repeats". Thread-safe.
class FailureLog {
 public:
  explicit FailureLog(std::chrono::milliseconds interval) : interval_(interval) {}
  // True when the entry should be written now; *repeats is then the number of
  // identical failures left out since the last entry for this key.
  bool ShouldLog(const std::string& key, std::chrono::steady_clock::time_point now,
                 std::uint64_t* repeats);
  // A success: the next failure is logged at once. Returns nothing when no
  // failure came since the last success, otherwise the number of failures
  // left out since the last entry written.
  std::optional<std::uint64_t> Reset();

 private:
  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::string last_key_;                            // guarded by mu_
  std::chrono::steady_clock::time_point last_at_;   // guarded by mu_
  std::uint64_t suppressed_ = 0;                    // guarded by mu_
  bool failing_ = false;                            // guarded by mu_
};

class ReporterTask;

class MetricReporter : public metric::Consumer {
 public:
  ~MetricReporter() override;
  MetricReporter(const MetricReporter&) = delete;
  MetricReporter& operator=(const MetricReporter&) = delete;

  // The batching of one queue: batches of up to batch_size samples, flushed
  // when full (the flush period then restarts) or on every tick of the flush
  // period. Runs on the shared task until the queue is closed and drained
  // (never, in the agent), flushing what is pending before it ends. The
  // reporter becomes the only reader of the queue and keeps it. Returns at
  // once; at most one queue per reporter.
  void Attach(std::shared_ptr<metric::SampleQueue> queue);
  // As Attach, but returns only when the batching has ended; the caller keeps
  // the queue alive until then.
  void Consume(metric::SampleQueue& queue) override;

  // Shutdown: ends the batching loop so that the samples still in its queue
  // and its pending batch are written to the file queue (not posted), closing
  // the queue it drains. Returns at once; see WaitStopped.
  void RequestStop();
  // Waits until Consume has written what it held and returned, or until the
  // deadline. True when it has (or never ran).
  bool WaitStopped(std::chrono::steady_clock::time_point deadline);

  // Current receiver address ("host:port"), empty until a receiver was found.
  std::string ReceiverAddress() const;
  // One receiver lookup, as the shared task does it.
  void refreshReceiverAddressOnce();
  // Whether the shared task refreshes this reporter's receiver (tests).
  bool Refreshing() const;
  // The queue directory (data directory + "/" + key).
  const std::string& QueueDir() const { return queue_->Dir(); }
  filequeue::Queue& Queue() { return *queue_; }
  // False while the file queue could not be set up (see queue_retry_period).
  bool QueueReady() const { return queue_ready_.load(std::memory_order_acquire); }

 private:
  friend class ReporterTask;
  friend absl::StatusOr<std::unique_ptr<MetricReporter>> TryNewMetricReporter(
      std::shared_ptr<naming::Naming>, const std::string&, const std::string&,
      const std::string&, const std::string&, const std::string&, Options);

  MetricReporter(std::shared_ptr<naming::Naming> naming, std::string dir, std::string key,
                 std::string token, std::string ns, std::string receiver_name, Options options);

  absl::Status mustCreateNewDisk();
  absl::Status initQueue();
  void retryQueueInit();
  void moveOldQuarantine();
  void dropUnqueued(std::size_t samples);
  // Picks the address from a lookup's answer, logging as a refresh does.
  void applyLookup(const absl::StatusOr<std::vector<naming::App>>& apps);
  // Period until the next refresh (shorter while no receiver is known).
  std::chrono::milliseconds refreshPeriod() const;
  // One sending turn of the shared task: takes what the queue holds, flushes full
  // batches and, when its tick is due, the pending one. True once the queue is
  // closed and drained and everything is flushed. Send task only.
  bool serveQueue(std::chrono::steady_clock::time_point now);
  // The batching ended: the queue's watcher is removed, waiters are woken.
  void detachQueue();
  void flush(std::vector<metric::MetricSample>& batch);
  void sendOrCache(const std::vector<metric::MetricSample>& batch);
  void cache(const std::vector<metric::MetricSample>& batch);
  bool writeWithAttempts(const std::string& entry);
  bool send(const std::vector<metric::MetricSample>& batch,
            std::chrono::milliseconds timeout);
  PostOutcome httpReport(const std::vector<metric::MetricSample>& batch,
                         std::chrono::milliseconds timeout);
  void logFailure(std::string_view msg, const std::string& key, std::vector<log::Field> fields);
  absl::Status onQueue(const std::vector<std::string>& entries);
  absl::Status replay(const std::vector<std::string>& entries);
  // Pause before the reader offers a refused replay batch again. Reader task.
  void backOff();
  absl::Status quarantine(const std::vector<std::string_view>& entries, const absl::Status& why);
  void SetReceiverAddress(std::string address);

  const std::string dataDir;
  const std::string dirKey;
  const std::string token;
  const std::string namespace_;
  const std::string receiverRegisterName;
  const std::shared_ptr<naming::Naming> naming;
  const Options options_;
  const log::Log logger_;
  // Samples taken, posted, queued and dropped, exposed on the local API.
  const std::shared_ptr<selfmetrics::PipelineMetrics> metrics_;

  mutable std::mutex address_mu_;
  std::string receiverAddress;  // guarded by address_mu_

  // One HTTP client, whose idle connection waits in the connection pool
  // between posts; posts of the batching and reader tasks take turns on it.
  // post_ holds what every post has in common (method, headers, answer limit).
  std::mutex http_mu_;
  HttpClient http_;    // guarded by http_mu_
  HttpRequest post_;   // guarded by http_mu_

  FailureLog failure_log_;

  // Replay progress of the batch being offered: posts of it already delivered,
  // so that a batch offered again after a later post failed does not send them
  // twice. Reader task only.
  std::size_t replay_id_ = 0;
  std::size_t replay_posts_done_ = 0;
  int replay_failures_ = 0;  // consecutive failed replays; reader task only
  std::uint64_t jitter_state_;  // reader task only

  // Undecodable entries of the current replay batch already set aside, so that
  // an entry whose batch is offered again is not set aside twice. Cleared when
  // a batch is accepted. Reader task only.
  std::unordered_set<std::string> quarantined_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by stop_mu_
  std::thread queue_retrier_;  // runs only while the file queue is not set up

  // Set once the file queue's Init succeeded; until then the queue is not
  // touched. Batches dropped since the last drop entry, batching task only.
  std::atomic<bool> queue_ready_{false};
  std::uint64_t dropped_ = 0;
  std::chrono::steady_clock::time_point last_drop_log_{};
  std::string quarantine_path_;  // <data dir>/<key>.quarantine
  // Shutdown of the batching loop: set before the drained queue is closed;
  // from then on flushes only write to the file queue.
  std::atomic<bool> persist_only_{false};
  // The queue being drained (set by Attach, cleared when the batching ends).
  std::shared_ptr<metric::SampleQueue> consuming_;  // guarded by stop_mu_
  bool consume_running_ = false;                    // guarded by stop_mu_

  // Batching state, shared task only once attached: the queue, the pending
  // batch and the time of its next tick.
  metric::SampleQueue* feed_ = nullptr;
  std::vector<metric::MetricSample> pending_;
  std::chrono::steady_clock::time_point next_flush_{};
  // Next receiver refresh; shared task only once it refreshes.
  std::chrono::steady_clock::time_point next_refresh_{};

  // Declared last: destroyed first, so its reader task (which calls onQueue)
  // ends before anything onQueue uses goes away.
  std::unique_ptr<filequeue::Queue> queue_;
};

// Builds a reporter: creates and initialises its file queue under
// dir + "/" + key, looks up the receiver once (synchronously, so the first batch
// already has an address when a receiver exists) and joins the shared refresh
// task.
// A file queue that cannot be initialised does not fail the reporter: the
// Error "init new file queue %s failed" names its directory, Init is tried
// again every queue_retry_period, and meanwhile batches are posted directly.
// Fails when the token or namespace contains a line break (they travel as HTTP
// header values).
absl::StatusOr<std::unique_ptr<MetricReporter>> TryNewMetricReporter(
    std::shared_ptr<naming::Naming> naming, const std::string& dir, const std::string& key,
    const std::string& token, const std::string& ns, const std::string& receiver_name,
    Options options = {});

// As TryNewMetricReporter (whose file queue never fails it), but a failure
// stops the process: the message is
// logged at error level, the log is flushed, the message is written to
// standard error, and the process ends at once with status 1 (no exit
// handlers run while other tasks are still working).
std::unique_ptr<MetricReporter> NewMetricReporter(std::shared_ptr<naming::Naming> naming,
                                                  const std::string& dir, const std::string& key,
                                                  const std::string& token, const std::string& ns,
                                                  const std::string& receiver_name,
                                                  Options options = {});

// Shutdown of every live reporter of the process: each stops its batching loop
// and writes what it holds in memory to its file queue (RequestStop on all,
// then WaitStopped). Returns when all are done or at the deadline; true when
// all are done.
bool PersistAll(std::chrono::steady_clock::time_point deadline);

// Drops every sample that carries a non-finite value (it cannot be written as
// JSON) and returns how many were dropped.
std::size_t DropNonFinite(std::vector<metric::MetricSample>& batch);

// The receiver's Status record as JSON, empty members left out.
std::string StatusJson(const metric::Status& status);

}  // namespace omra::reporter
