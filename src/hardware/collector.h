// The disk hardware collector: detects the storage controllers once, creates
// one board per detected kind, lets every board reload its records each
// cycle and then puts each board's samples on the collector's queue.
//
// One job on the shared collector scheduler does it all: its first run
// detects the controllers and creates the boards, each later run (one per
// period) runs the boards' tools and then emits. The tool runs take seconds
// and hold one worker meanwhile; the other collectors' jobs go on on the
// other worker(s). A cycle finished before a queue is attached (Attach, or
// Collect) is emitted once one is, and no further cycle runs until then. In
// production the job runs for the life of the process; Stop (for tests) ends
// it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/command.h"
#include "base/scheduler.h"
#include "hardware/board.h"
#include "log/log.h"
#include "metric/pipeline.h"

namespace omra::hardware {

// Creates the board for a kind word; nullptr when there is no board for it.
using BoardFactory =
    std::function<std::unique_ptr<BoardCollector>(const std::string& kind, BoardContext context)>;

// The built-in kind table. Kinds whose board this build does not contain
// (and every "unknown ..." word) give nullptr.
std::unique_ptr<BoardCollector> NewBoard(const std::string& kind, BoardContext context);

// `tools` with every path moved into `dir`, for tests that stand in programs
// for the hardware tools: each tool path becomes <dir>/<file name of the
// tool> and the block-device tree <dir>/sys/block. Tests hand the result in
// through DiskHWOptions::tools; the collector itself never moves its tools
// (they run as root, so nothing outside the code may redirect them).
ToolPaths ToolPathsIn(const std::string& dir, const ToolPaths& tools = {});

// Test and tuning seams; the defaults are production behaviour.
struct DiskHWOptions {
  // Runs every command; null gives each board (and detection) a real CMD
  // logging with "Service" = "cmd".
  std::shared_ptr<const CommandRunner> runner;
  ToolPaths tools;
  std::chrono::milliseconds command_timeout{std::chrono::seconds(5)};
  // Replaces the cycle period derived from the interval.
  std::optional<std::chrono::milliseconds> period;
  // Replaces the built-in kind table.
  BoardFactory factory;
  // Where the "types [...]" and "get type %s board failed" lines go; null
  // means standard output. Must outlive the collector.
  std::ostream* out = nullptr;
  // Runs the loading job; null means the shared collector scheduler.
  Scheduler* scheduler = nullptr;
};

class DiskDWCollector : public metric::Collector {
 public:
  DiskDWCollector(std::string ip, log::Log logger, int interval_seconds,
                  DiskHWOptions options = {});
  ~DiskDWCollector() override;
  DiskDWCollector(const DiskDWCollector&) = delete;
  DiskDWCollector& operator=(const DiskDWCollector&) = delete;

  // Schedules the loading job (detection at once, then one cycle per
  // period). Later calls do nothing.
  void Start();

  // Attaches `queue` and waits until Stop.
  void Collect(metric::SampleQueue& queue) override;
  // After each cycle the loading job puts every board's samples on `queue`
  // in board order, each board's as one batch. `done` is called by Stop,
  // once the job has ended. Returns false when a queue is attached already.
  bool Attach(std::shared_ptr<metric::SampleQueue> queue, std::function<void()> done) override;

  int intervalSeconds() const { return interval_seconds_; }
  // The tool paths the boards get.
  const ToolPaths& tools() const { return options_.tools; }
  // Ends the loading job (waiting for a run in progress) and releases Collect; the collector stays
  // destroyable only after every Collect call has returned. An emission
  // waiting on a full queue ends first, once the queue is drained or closed.
  // Idempotent.
  void Stop();

  // intervalSeconds / 5 seconds, at least 1 second.
  std::chrono::milliseconds period() const { return period_; }
  // Number of boards created by detection (0 before detection finished).
  std::size_t BoardCount() const;
  // True once detection has run (whether or not it found controllers).
  bool Detected() const { return detection_done_.load(); }

 private:
  // One run of the loading job; false ends the job.
  bool loadingStep();
  // False when detection failed.
  bool createBoards();
  void runCycle();
  void emitCycle(metric::SampleQueue& queue);
  BoardContext contextFor(const std::string& kind, std::string line) const;
  std::ostream& out() const { return options_.out != nullptr ? *options_.out : std::cout; }

  const std::string ip_;
  const log::Log logger_;
  const int interval_seconds_;
  const DiskHWOptions options_;
  const std::chrono::milliseconds period_;
  Scheduler& scheduler_;

  // Used by the loading job only.
  bool detected_ = false;
  std::vector<std::unique_ptr<BoardCollector>> boards_;
  std::atomic<std::size_t> board_count_{0};
  std::atomic<bool> detection_done_{false};

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;  // with queue_mu_: job_ended_ or ended_ changed
  // All guarded by queue_mu_.
  std::shared_ptr<Scheduler::Job> job_;
  std::shared_ptr<metric::SampleQueue> queue_;
  std::function<void()> done_;
  bool pending_emit_ = false;  // a cycle has run and is not emitted yet
  bool stopped_ = false;
  bool job_ended_ = false;  // no run is in progress and none will start
  bool ended_ = false;      // Stop has seen the job end
};

// Builds the collector and starts its loading task; returns at once.
// interval_seconds 0 means 60.
std::unique_ptr<DiskDWCollector> NewDiskHWCollector(std::string ip, log::Log logger,
                                                    int interval_seconds,
                                                    DiskHWOptions options = {});

}  // namespace omra::hardware
