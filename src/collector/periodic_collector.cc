#include "collector/periodic_collector.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "log/guard.h"

namespace omra::collector {

ReadingTime Now() {
  return ReadingTime{std::chrono::steady_clock::now(),
                     std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count()};
}

ScheduleClock::ScheduleClock(std::chrono::milliseconds period, Clocks clocks)
    : period_(period),
      clocks_(clocks ? std::move(clocks) : Clocks([] {
        return std::pair(std::chrono::steady_clock::now(), std::chrono::system_clock::now());
      })) {}

ReadingTime ScheduleClock::operator()() {
  const auto [steady, wall] = clocks_();
  const auto drift = (wall - wall_base_) - (steady - steady_base_);
  if (!started_ || period_.count() <= 0 || drift > std::chrono::seconds(1) ||
      drift < -std::chrono::seconds(1)) {
    started_ = true;
    steady_base_ = steady;
    wall_base_ = wall;
  }
  std::int64_t places = 0;
  if (period_.count() > 0) {
    const double periods = std::chrono::duration<double>(steady - steady_base_).count() /
                           std::chrono::duration<double>(period_).count();
    places = std::llround(periods);
  }
  const auto scheduled = wall_base_ + places * period_;
  return ReadingTime{steady, std::chrono::floor<std::chrono::seconds>(scheduled)
                                 .time_since_epoch()
                                 .count()};
}

void Emitter::operator()(std::string metric, double value, metric::TagMap tags) {
  metric::MetricSample& sample = samples_.emplace_back();
  sample.Metric = std::move(metric);
  sample.UUID = ip_;
  sample.Tags = std::move(tags);
  sample.Samples.push_back(metric::Sample{timestamp_, value});
}

std::chrono::milliseconds PeriodFor(std::int64_t interval, const Options& options) {
  if (options.period) return *options.period;
  return std::chrono::milliseconds(interval > 0 ? interval * 1000 : 0);
}

PeriodicCollector::PeriodicCollector(std::string name, const log::Log& logger,
                                     std::int64_t interval, std::string ip, const Options& options,
                                     CollectorShape shape)
    : logger(shape.name_in_log ? logger.With({log::String("collector", name)}) : logger),
      ip(std::move(ip)),
      interval(interval),
      name_(std::move(name)),
      period_(PeriodFor(interval, options)),
      first_wait_(options.first_wait.value_or(period_)),
      created_(std::chrono::steady_clock::now()),
      start_(options.start),
      read_before_attach_(shape.read_before_attach),
      scheduler_(options.scheduler != nullptr ? *options.scheduler : Scheduler::Shared()),
      clock_(options.clock ? options.clock
                           : std::function<ReadingTime()>(ScheduleClock(period_))) {}

PeriodicCollector::~PeriodicCollector() { Stop(); }

void PeriodicCollector::Start() {
  if (!start_) return;
  {
    std::lock_guard guard(state_mu_);
    if (stopping_ || job_ != nullptr) return;
    if (interval > 0) {
      // The first reading comes one initial wait plus one period after
      // construction (the initial wait counts from Start when that is later).
      const auto first = std::max(created_ + first_wait_, std::chrono::steady_clock::now());
      ended_ = false;
      job_ = scheduler_.Add(
          first + period_, period_, [this] { return runCycle(); }, [this] { onJobEnded(); });
      return;
    }
  }
  // Nothing can be scheduled without a period: the failure goes to the panic
  // guard like any other that ends a collector's sampling.
  log::Catch(logger, [this] {
    throw log::PanicMessage{"non-positive interval for the collector ticker: " +
                            std::to_string(interval)};
  });
}

bool PeriodicCollector::runCycle() {
  return log::Catch(logger, [this] {
    std::shared_ptr<metric::SampleQueue> queue;
    bool held = false;
    {
      std::lock_guard guard(state_mu_);
      if (stopping_) return;
      queue = queue_;
      held = held_;
    }
    if (!held || (queue == nullptr && read_before_attach_)) {
      SampleCycle();
    } else if (queue == nullptr) {
      return;  // the held reading still waits for its queue
    }
    {
      std::lock_guard guard(state_mu_);
      // A reading taken while the collector was being stopped is not emitted.
      if (stopping_) return;
      queue = queue_;
      held_ = queue == nullptr;
      if (held_) return;
    }
    EmitCycle(*queue);
  });
}

void PeriodicCollector::onJobEnded() {
  std::function<void()> done;
  {
    std::lock_guard guard(state_mu_);
    ended_ = true;
    if (stopping_) done = std::move(done_);
    state_cv_.notify_all();
  }
  if (done) done();
}

bool PeriodicCollector::Attach(std::shared_ptr<metric::SampleQueue> queue,
                               std::function<void()> done) {
  std::shared_ptr<Scheduler::Job> emit_held;
  bool stopped = false;
  {
    std::lock_guard guard(state_mu_);
    if (queue_ != nullptr) return false;
    queue_ = std::move(queue);
    if (held_) emit_held = job_;
    stopped = stopping_ && ended_;
    if (!stopped) done_ = std::move(done);
  }
  if (emit_held != nullptr) scheduler_.RunNow(emit_held);
  if (stopped && done) done();
  return true;
}

void PeriodicCollector::Collect(metric::SampleQueue& queue) {
  // The queue outlives the emissions: Collect returns only after the last.
  Attach(std::shared_ptr<metric::SampleQueue>(std::shared_ptr<void>(), &queue), nullptr);
  std::unique_lock guard(state_mu_);
  state_cv_.wait(guard, [this] { return stopping_ && ended_; });
}

void PeriodicCollector::SampleCycle() {
  cycle_time_ = clock_();
  stored_ = false;
  sample();
  if (!stored_) BeginStore();
}

std::unique_lock<std::shared_mutex> PeriodicCollector::BeginStore() {
  std::unique_lock write(lock);
  if (!stored_) {
    taken_[1] = taken_[0];
    taken_[0] = cycle_time_;
    stored_ = true;
  }
  return write;
}

double PeriodicCollector::Elapsed() const {
  if (taken_[1].steady == std::chrono::steady_clock::time_point{}) return 0;
  return std::chrono::duration<double>(taken_[0].steady - taken_[1].steady).count();
}

std::optional<double> PeriodicCollector::Rate(std::uint64_t current,
                                              std::uint64_t previous) const {
  const double elapsed = Elapsed();
  if (current < previous || elapsed <= 0) return std::nullopt;
  return static_cast<double>(current - previous) / elapsed;
}

std::size_t PeriodicCollector::EmitCycle(metric::SampleQueue& queue) {
  // Left over only when an earlier emission failed half-way.
  batch_.clear();
  {
    // prepared() reads the snapshot, so it is evaluated under the read lock too.
    std::shared_lock read(lock);
    if (!prepared()) return 0;
    if (taken_[0].steady != std::chrono::steady_clock::time_point{} &&
        taken_[0].steady == emitted_) {
      return 0;
    }
    emitted_ = taken_[0].steady;
    Emitter out(ip, taken_[0].unix_seconds, batch_);
    emit(out);
  }
  // The batch waits for room without the read lock: the next store comes
  // from this job's next run, which cannot begin before this one ends.
  if (batch_.empty()) return 0;
  return queue.SendAll(&batch_);
}

bool PeriodicCollector::StopEmitting() {
  std::shared_ptr<Scheduler::Job> job;
  std::function<void()> done;
  {
    std::lock_guard guard(state_mu_);
    stopping_ = true;
    job = job_;
    if (ended_) done = std::move(done_);
    state_cv_.notify_all();
  }
  // Calls onJobEnded here when no run is in progress, else after the run.
  if (job != nullptr) scheduler_.Cancel(job);
  if (done) done();
  return true;
}

void PeriodicCollector::Stop() {
  StopEmitting();
  std::unique_lock guard(state_mu_);
  state_cv_.wait(guard, [this] { return ended_; });
}

}  // namespace omra::collector
