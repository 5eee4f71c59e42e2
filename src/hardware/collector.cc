#include "hardware/collector.h"

#include <utility>

#include "hardware/detection.h"
#include "log/guard.h"

#if defined(OMRA_HAVE_HARDWARE_BOARDS) && __has_include("hardware/boards/megaraid.h")
#include "hardware/boards/hp.h"
#include "hardware/boards/lsi_hba.h"
#include "hardware/boards/megaraid.h"
#include "hardware/boards/nvme.h"
#include "hardware/boards/pmc.h"
#include "hardware/boards/shannon.h"
#define OMRA_HAVE_MEGARAID_BOARDS 1
#endif

namespace omra::hardware {

namespace {

std::chrono::milliseconds PeriodFor(int interval_seconds) {
  const int seconds = interval_seconds / 5;
  return std::chrono::seconds(seconds >= 1 ? seconds : 1);
}

std::string InDir(const std::string& dir, const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return dir + "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
}

}  // namespace

ToolPaths ToolPathsIn(const std::string& dir, const ToolPaths& tools) {
  ToolPaths moved;
  moved.lspci = InDir(dir, tools.lspci);
  moved.dmidecode = InDir(dir, tools.dmidecode);
  moved.lsscsi = InDir(dir, tools.lsscsi);
  moved.storcli = InDir(dir, tools.storcli);
  moved.perccli = InDir(dir, tools.perccli);
  moved.sas2ircu = InDir(dir, tools.sas2ircu);
  moved.sas3ircu = InDir(dir, tools.sas3ircu);
  moved.ssacli = InDir(dir, tools.ssacli);
  moved.arcconf = InDir(dir, tools.arcconf);
  moved.nvme = InDir(dir, tools.nvme);
  moved.smartctl = InDir(dir, tools.smartctl);
  moved.sys_block = dir + "/sys/block";
  return moved;
}

std::unique_ptr<BoardCollector> NewBoard(const std::string& kind, BoardContext context) {
#ifdef OMRA_HAVE_MEGARAID_BOARDS
  if (kind == "lsi_raid") return NewLsiRaid(std::move(context));
  if (kind == "dell_raid") return NewDellRaid(std::move(context));
  if (kind == "lsi_sas2") return NewLsiSAS2(std::move(context));
  if (kind == "lsi_sas3") return NewLsiSAS3(std::move(context));
  if (kind == "hp") return NewHP(std::move(context));
  if (kind == "pmc") return NewPMC(std::move(context));
  if (kind == "nvme") return NewNVME(std::move(context));
  if (kind == "shannon") return NewShannon(std::move(context));
#else
  (void)kind;
  (void)context;
#endif
  // The "unknown ..." words never have a board.
  return nullptr;
}

DiskDWCollector::DiskDWCollector(std::string ip, log::Log logger, int interval_seconds,
                                 DiskHWOptions options)
    : ip_(std::move(ip)),
      logger_(std::move(logger)),
      interval_seconds_(interval_seconds == 0 ? 60 : interval_seconds),
      options_(std::move(options)),
      period_(options_.period.value_or(PeriodFor(interval_seconds_))),
      scheduler_(options_.scheduler != nullptr ? *options_.scheduler : Scheduler::Shared()) {}

DiskDWCollector::~DiskDWCollector() { Stop(); }

void DiskDWCollector::Start() {
  std::lock_guard lock(queue_mu_);
  if (job_ != nullptr || stopped_) return;  // started already, or stopped
  job_ = scheduler_.Add(
      Scheduler::Clock::now(), period_,
      [this] {
        bool go_on = false;
        // An exception that escapes ends the loading for good, logged.
        log::Catch(logger_, [&] { go_on = loadingStep(); });
        return go_on;
      },
      [this] {
        {
          std::lock_guard ended_lock(queue_mu_);
          job_ended_ = true;
        }
        queue_cv_.notify_all();
      });
}

void DiskDWCollector::Stop() {
  std::shared_ptr<Scheduler::Job> job;
  {
    std::lock_guard lock(queue_mu_);
    if (ended_) return;
    stopped_ = true;
    job = job_;
  }
  if (job != nullptr) {
    scheduler_.Cancel(job);
    std::unique_lock lock(queue_mu_);
    queue_cv_.wait(lock, [this] { return job_ended_; });
  }
  std::function<void()> done;
  {
    std::lock_guard lock(queue_mu_);
    ended_ = true;
    done = std::move(done_);
  }
  queue_cv_.notify_all();
  if (done) done();
}

std::size_t DiskDWCollector::BoardCount() const { return board_count_.load(); }

BoardContext DiskDWCollector::contextFor(const std::string& kind, std::string line) const {
  BoardContext context;
  context.ip = ip_;
  context.logger = kind == "pmc" ? logger_.With({log::String("Board", "PMC")}) : logger_;
  context.runner = options_.runner != nullptr
                       ? options_.runner
                       : std::make_shared<CMD>(context.logger.With({log::String("Service", "cmd")}));
  context.tools = options_.tools;
  context.command_timeout = options_.command_timeout;
  context.detected_line = std::move(line);
  return context;
}

bool DiskDWCollector::createBoards() {
  absl::StatusOr<std::vector<DetectedController>> detected =
      DetectControllers(logger_, contextFor("", ""), out());
  if (!detected.ok()) return false;  // logged by detection
  const BoardFactory& factory = options_.factory ? options_.factory : BoardFactory(NewBoard);
  for (DetectedController& controller : *detected) {
    std::unique_ptr<BoardCollector> board =
        factory(controller.kind, contextFor(controller.kind, std::move(controller.line)));
    if (board == nullptr) {
      out() << "get type " << controller.kind << " board failed\n";
      out().flush();
      continue;
    }
    boards_.push_back(std::move(board));
  }
  board_count_.store(boards_.size());
  return true;
}

void DiskDWCollector::runCycle() {
  // Each board publishes its records once, at the end of its SMART step; the
  // cycle is emitted only after every board has done so.
  for (const std::unique_ptr<BoardCollector>& board : boards_) {
    // A failure that escapes one board is logged and ends only that board's
    // part of this cycle.
    log::Catch(logger_, [&] { board->LoadBasicInfo(); });
    log::Catch(logger_, [&] { board->LoadSmartInfo(); });
  }
}

bool DiskDWCollector::loadingStep() {
  if (!detected_) {
    detected_ = true;
    // Without a PCI list no board will ever exist and nothing is emitted.
    const bool found = createBoards();
    detection_done_.store(true);
    return found;
  }
  std::shared_ptr<metric::SampleQueue> queue;
  {
    std::unique_lock lock(queue_mu_);
    if (stopped_) return false;
    if (!pending_emit_) {
      lock.unlock();
      runCycle();
      lock.lock();
      pending_emit_ = true;
    }
    queue = queue_;
  }
  // Without a queue the cycle waits for one (Attach runs the job again);
  // the periods that pass meanwhile run no cycle.
  if (queue == nullptr) return true;
  emitCycle(*queue);
  std::lock_guard lock(queue_mu_);
  pending_emit_ = false;
  return true;
}

void DiskDWCollector::emitCycle(metric::SampleQueue& queue) {
  for (const std::unique_ptr<BoardCollector>& board : boards_) {
    std::vector<metric::MetricSample> samples;
    log::Catch(logger_, [&] { samples = board->Collect(); });
    const std::size_t n = samples.size();
    if (queue.SendAll(std::move(samples)) < n) return;  // queue closed: nobody drains it
  }
}

bool DiskDWCollector::Attach(std::shared_ptr<metric::SampleQueue> queue,
                             std::function<void()> done) {
  std::shared_ptr<Scheduler::Job> emit_now;
  bool stopped_already = false;
  {
    std::lock_guard lock(queue_mu_);
    if (queue_ != nullptr) return false;
    queue_ = std::move(queue);
    if (ended_) {
      stopped_already = true;
    } else {
      done_ = std::move(done);
      if (pending_emit_) emit_now = job_;  // the cycle that waited for a queue
    }
  }
  if (stopped_already) {
    if (done) done();
    return true;
  }
  if (emit_now != nullptr) scheduler_.RunNow(emit_now);
  return true;
}

void DiskDWCollector::Collect(metric::SampleQueue& queue) {
  // The queue outlives the emissions: Collect returns only after Stop has
  // seen the loading job end.
  Attach(std::shared_ptr<metric::SampleQueue>(std::shared_ptr<void>(), &queue), nullptr);
  std::unique_lock lock(queue_mu_);
  queue_cv_.wait(lock, [this] { return ended_; });
}

std::unique_ptr<DiskDWCollector> NewDiskHWCollector(std::string ip, log::Log logger,
                                                    int interval_seconds, DiskHWOptions options) {
  auto collector = std::make_unique<DiskDWCollector>(std::move(ip), std::move(logger),
                                                     interval_seconds, std::move(options));
  collector->Start();
  return collector;
}

}  // namespace omra::hardware
