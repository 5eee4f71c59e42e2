// The contract every hardware board fulfils, the context a board is built
// with, and the record state (Lsi) that all boards share.
//
// A board is driven by one loading task (LoadBasicInfo, LoadSmartInfo) and
// read by one emitting task (Collect). Its controller list is published whole
// through Lsi::SetInfos, so Collect always sees a complete list from one load.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/command.h"
#include "hardware/records.h"
#include "log/log.h"
#include "metric/metric.h"

namespace omra::hardware {

// Where the tools live. The defaults are the production paths; tests point
// them at fake scripts. A board that falls back to "<path>.bak" applies the
// fallback to whatever path is configured here.
struct ToolPaths {
  std::string lspci = "lspci";
  std::string dmidecode = "dmidecode";
  std::string lsscsi = "lsscsi";
  std::string storcli = "/opt/MegaRAID/storcli/storcli64";
  std::string perccli = "/opt/MegaRAID/perccli/perccli64";
  std::string sas2ircu = "/opt/op/sas2ircu";
  std::string sas3ircu = "/opt/op/sas3ircu";
  std::string ssacli = "ssacli";
  std::string arcconf = "arcconf";
  std::string nvme = "nvme";
  std::string smartctl = "/usr/sbin/smartctl";
  std::string sys_block = "/sys/block";
};

// Remembers which keys have been seen, so that a condition that persists
// across cycles is logged once, not once per cycle. Thread-safe.
class OnceSet {
 public:
  // True the first time `key` is given.
  bool First(const std::string& key);

 private:
  std::mutex mu_;
  std::set<std::string> seen_;  // guarded by mu_
};

// Everything a board needs from its driver. Copied into each board.
struct BoardContext {
  std::string ip;  // host IP text, the UUID of every sample
  log::Log logger;  // the board's structured logger
  // Runs every command of the board. Never null in a context built by the
  // driver: production uses a CMD whose logger is `logger` with
  // "Service" = "cmd".
  std::shared_ptr<const CommandRunner> runner;
  ToolPaths tools;
  std::chrono::milliseconds command_timeout{std::chrono::seconds(5)};
  // The lspci line that made detection choose this board ("" for the
  // whole-output kinds "nvme" and "shannon"). Informational.
  std::string detected_line;
  // Conditions already warned about; shared by the copies of one context, so
  // one board warns once per drive.
  std::shared_ptr<OnceSet> warned = std::make_shared<OnceSet>();

  // Runs name with args under command_timeout through runner. A null runner
  // gives an error result instead of a crash.
  ExecResult Run(const std::string& name, const std::vector<std::string>& args) const;
};

// True when `path` may be used as a drive's block device: an absolute path
// under /dev/ made of printable, non-blank characters, with no "." or ".."
// component. Every device path a board takes from tool output passes this
// check before it is stored or handed to another tool (smartctl runs as root,
// so a path a tool prints must not be able to point elsewhere or read as an
// option).
bool IsDevicePath(std::string_view path);

// Builds a context with a real command runner (CMD) logging through
// logger.With({"Service": "cmd"}).
BoardContext NewBoardContext(std::string ip, log::Log logger, ToolPaths tools = {});

// A board: reads one controller family through its vendor tool.
class BoardCollector {
 public:
  virtual ~BoardCollector() = default;
  // Builds the samples from the stored records; runs no tools.
  virtual std::vector<metric::MetricSample> Collect() = 0;
  // Runs the vendor tool and replaces the stored records with fresh ones
  // (keeps the previous ones when the load fails before it has a new list).
  // A board with a SMART step only stages them (Lsi::Stage).
  virtual void LoadBasicInfo() = 0;
  // Completes the stored physical drive records with SMART data and, for a
  // board with a SMART step, publishes them (Lsi::CompleteAndPublish), so each
  // cycle's records become visible to Collect once, complete.
  virtual void LoadSmartInfo() = 0;
};

// The state every board holds: host IP, logger, command context and the
// controller records of the last successful load. Thread-safe: the list is
// an immutable snapshot swapped under a mutex.
class Lsi {
 public:
  explicit Lsi(BoardContext context);

  const std::string& ip() const { return context_.ip; }
  const log::Log& logger() const { return context_.logger; }
  const BoardContext& context() const { return context_; }

  // The current list; never null (empty before the first load).
  std::shared_ptr<const std::vector<Info>> infos() const;
  // Publishes a complete new list.
  void SetInfos(std::vector<Info> infos);

  // Publication in two steps for boards with a SMART step, so that the
  // emitting task never sees a cycle's list before its SMART data: the basic
  // load stages its list, the SMART step completes and publishes it.
  // Loading task only.
  void Stage(std::vector<Info> infos);
  // The staged list when one is waiting, else the current one (null before
  // the first load).
  std::shared_ptr<const std::vector<Info>> newest() const;
  // Runs `complete` on the staged list (or on a copy of the current one when
  // the basic load kept the previous records) and publishes the result; the
  // list is published even when `complete` throws.
  void CompleteAndPublish(const std::function<void(std::vector<Info>&)>& complete);
  // True when the current list holds at least one controller.
  bool prepare() const;

 private:
  const BoardContext context_;
  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<Info>> infos_;   // guarded by mu_
  std::shared_ptr<const std::vector<Info>> staged_;  // guarded by mu_; null when none
};

}  // namespace omra::hardware
