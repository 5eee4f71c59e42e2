// The disk hardware collector: detects the storage controllers once, creates
// one board per detected kind, lets every board reload its records each
// cycle and hands each finished cycle to the emitting loop (Collect).
//
// Two tasks: the loading task started by Start (detection, board creation,
// cycles) and the caller of Collect. They meet only at the rendezvous signal;
// the board list is written before the first signal and never changes after.
// In production both run for the life of the process; Stop (for tests) ends
// both.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/command.h"
#include "base/ticker.h"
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
};

class DiskDWCollector : public metric::Collector {
 public:
  DiskDWCollector(std::string ip, log::Log logger, int interval_seconds,
                  DiskHWOptions options = {});
  ~DiskDWCollector() override;
  DiskDWCollector(const DiskDWCollector&) = delete;
  DiskDWCollector& operator=(const DiskDWCollector&) = delete;

  // Starts the loading task (detection, then one cycle per period). Later
  // calls do nothing.
  void Start();

  // The emitting loop: after each cycle, puts every board's samples on the
  // queue in board order. Returns only when the collector is destroyed.
  void Collect(metric::SampleQueue& queue) override;

  int intervalSeconds() const { return interval_seconds_; }
  // The tool paths the boards get.
  const ToolPaths& tools() const { return options_.tools; }
  // Ends the loading task and releases Collect; the collector stays
  // destroyable only after every Collect call has returned. Idempotent.
  void Stop();

  // intervalSeconds / 5 seconds, at least 1 second.
  std::chrono::milliseconds period() const { return period_; }
  // Number of boards created by detection (0 before detection finished).
  std::size_t BoardCount() const;

 private:
  void loadingLoop();
  // False when detection failed.
  bool createBoards();
  void runCycle();
  BoardContext contextFor(const std::string& kind, std::string line) const;
  std::ostream& out() const { return options_.out != nullptr ? *options_.out : std::cout; }

  struct Event {};

  const std::string ip_;
  const log::Log logger_;
  const int interval_seconds_;
  const DiskHWOptions options_;
  const std::chrono::milliseconds period_;
  Ticker ticker_;  // started at construction: the first cycle is one period later
  Channel<Event> signal_{0};
  // Written by the loading task before its first signal, read-only after.
  std::vector<std::unique_ptr<BoardCollector>> boards_;
  std::atomic<std::size_t> board_count_{0};
  std::thread loader_;
};

// Builds the collector and starts its loading task; returns at once.
// interval_seconds 0 means 60.
std::unique_ptr<DiskDWCollector> NewDiskHWCollector(std::string ip, log::Log logger,
                                                    int interval_seconds,
                                                    DiskHWOptions options = {});

}  // namespace omra::hardware
