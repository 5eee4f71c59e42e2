// klogCollector: kernel-log events. A follower task reads the system log line
// by line, keeps the kernel lines, matches each kernel message against the
// kernel-log rules handed out by the agent master, and remembers the last
// analysed line in the position file <dir>/kernel.record so that a restart or
// a rotation neither reports old lines again nor misses new ones. Every period
// the collector reports, for every rule, whether a line matching it was seen
// since the previous report ("sys_host_kernal_log", tag "type"). The follower
// has a thread of its own (it blocks on the file); the reports are a periodic
// job on the collectors' shared Scheduler once a queue is attached.
//
// Rule patterns (RE2 syntax, unanchored) are compiled once per rule set, not
// once per line. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "base/scheduler.h"
#include "collector/file_follower.h"
#include "config/config.h"
#include "log/log.h"
#include "metric/pipeline.h"

namespace re2 {
class RE2;
}

namespace omra::collector {

// The system log the collector follows unless told otherwise.
inline constexpr char kDefaultKlogFile[] = "/var/log/messages";
// Environment variable that points the agent at another log file, for
// end-to-end tests of the agent as a process. Unset in production.
inline constexpr char kKlogFileEnv[] = "OMRA_KLOG_FILE";
inline constexpr char kKlogRecordFile[] = "kernel.record";

// One analysed kernel line.
struct klogInfo {
  std::int64_t timeStamp = 0;  // Unix seconds; the syslog time as local time this year
  std::string facility;        // always "kernel"
  std::string message;
};

// Parses "Mon D HH:MM:SS" (the day in one or two digits, a one-digit day may
// carry one more leading blank) as local time in the current year.
[[nodiscard]] absl::StatusOr<std::int64_t> formatTime(std::string_view month, std::string_view day,
                                                      std::string_view time_of_day);

// Splits a syslog line into its kernel message. Yields nothing, after one
// error entry, for a line that does not parse or does not come from the kernel.
std::optional<klogInfo> analysisKlogString(const log::Log& logger, std::string_view text);

// 1-based number of the first line of the file equal to `line` (newline and
// carriage-return characters around either side ignored); 0 when none is,
// when the file cannot be opened, or when a line longer than 64 KiB ends the
// scan first.
std::uint64_t filescanline(const std::string& path, std::string_view line);
// Number of lines of the file, read the same way (0 when it cannot be opened).
std::uint64_t filescaneof(const std::string& path);

// The position file: option 0 reads it (returns its whole content), option 1
// replaces its content by `text` (returns `text`). A replacement goes through
// a temporary file renamed over the old one, so a crash leaves either the old
// or the new position, never a torn one.
[[nodiscard]] absl::StatusOr<std::string> readOrWriteData(std::string_view text, int option,
                                                          const std::string& path);

// A rule set compiled once. Rules keep the cache's order; a pattern that does
// not compile never matches.
class KlogRules {
 public:
  explicit KlogRules(std::shared_ptr<const std::vector<config::KlogConf>> rules);
  ~KlogRules();
  KlogRules(KlogRules&&) noexcept;
  KlogRules& operator=(KlogRules&&) noexcept;

  // The first rule whose pattern matches somewhere in the message, or null.
  const config::KlogConf* Match(std::string_view message) const;
  const std::shared_ptr<const std::vector<config::KlogConf>>& rules() const { return rules_; }

 private:
  std::shared_ptr<const std::vector<config::KlogConf>> rules_;
  std::vector<std::unique_ptr<re2::RE2>> compiled_;  // null for a pattern that did not compile
};

// Test and tuning seams; the defaults are production behaviour.
struct KlogOptions {
  std::string file = kDefaultKlogFile;
  // The emitting period; default: interval seconds.
  std::optional<std::chrono::milliseconds> period;
  // How often the follower looks whether rules have arrived.
  std::chrono::milliseconds rules_poll{std::chrono::seconds(3)};
  const config::KlogConfCache* rules = &config::KlogConfPointer();
  const std::atomic<bool>* rules_inited = &config::KlogConfInited;
  bool start = true;  // false: no follower task; tests call Follow themselves
  // The pool the reports run on; null: Scheduler::Shared(). Must outlive the collector.
  Scheduler* scheduler = nullptr;
};

class klogCollector final : public metric::Collector {
 public:
  klogCollector(const log::Log& logger, std::int64_t interval, std::string ip, std::string dir,
                KlogOptions options);
  ~klogCollector() override;
  klogCollector(const klogCollector&) = delete;
  klogCollector& operator=(const klogCollector&) = delete;

  // Attaches `queue` and waits until the reports have ended (Stop, or
  // StopEmitting and its last report).
  void Collect(metric::SampleQueue& queue) override;
  // Reports into `queue` every period from the shared scheduler, the first
  // one period after construction; `done` is called once the reports have
  // ended. Returns false when a queue is attached already.
  bool Attach(std::shared_ptr<metric::SampleQueue> queue, std::function<void()> done) override;
  // Shutdown: no further lines are analysed (the position file stops where
  // the last report's lines end); the reports then wait for the follower
  // task, put one last report when lines matched since the previous one, and
  // end. Does not wait itself.
  bool StopEmitting() override;
  // One report as the job makes it on a tick; returns the samples put.
  std::size_t EmitCycle(metric::SampleQueue& queue);

  // (matched, rule Name) of the first rule of the current set that matches.
  std::pair<bool, std::string> errorKeywordMatch(std::string_view message);

  // Starts the follower task (restarted after an escaping failure).
  void Start();
  // Ends the reports (a report in progress finishes first) and the follower
  // task. Idempotent.
  void Stop();

  // The follower task body: waits for rules, then follows the file until
  // Stop or a read error. Called by the task Start runs.
  void collect();

  std::vector<std::string> TakeItems();
  std::string RecordPath() const { return dir_ + "/" + kKlogRecordFile; }

 private:
  void onLine(std::string_view text, std::uint64_t number);
  std::uint64_t lookupOffset(bool reopen);
  void followerTask();
  // Waits until Stop or the timeout; true when stopped.
  bool waitStopped(std::chrono::milliseconds timeout);
  // Ends the follower task and waits for it.
  void stopFollower();
  // One run of the report job; false once the last report is made.
  bool reportRun();
  void onReportsEnded();

  const log::Log logger_;
  const std::string ip_;
  const std::int64_t interval_;
  const std::string dir_;
  const KlogOptions options_;
  const std::chrono::steady_clock::time_point created_;
  Scheduler& scheduler_;

  std::mutex items_mu_;
  std::vector<std::string> Items;  // guarded by items_mu_

  // Used by the follower task only.
  std::optional<KlogRules> compiled_;
  std::uint64_t offset_ = 0;
  std::uint64_t opens_ = 0;  // opens of the file in the current follower run

  std::mutex follower_mu_;
  std::condition_variable stop_cv_;         // with follower_mu_: signalled by Stop
  std::shared_ptr<FileFollower> follower_;  // guarded by follower_mu_
  std::thread task_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> shutting_down_{false};
  std::mutex stop_mu_;

  std::mutex report_mu_;
  std::condition_variable report_cv_;  // with report_mu_: reports_ended_ changed
  // All guarded by report_mu_.
  std::shared_ptr<Scheduler::Job> report_job_;
  std::shared_ptr<metric::SampleQueue> queue_;  // written once, before the job exists
  std::function<void()> done_;
  bool reports_ended_ = true;  // no report job scheduled or running
  bool closed_ = false;        // Stop was called: no report job may start
};

// Builds the collector and starts its follower task. `dir` holds the position
// file; options.file is the log followed.
std::shared_ptr<klogCollector> NewKLogCollector(const log::Log& logger, std::int64_t interval,
                                                const std::string& ip, const std::string& dir,
                                                KlogOptions options = {});

}  // namespace omra::collector
