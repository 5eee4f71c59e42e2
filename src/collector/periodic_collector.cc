#include "collector/periodic_collector.h"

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
  metric::MetricSample sample;
  sample.Metric = std::move(metric);
  sample.UUID = ip_;
  sample.Tags = std::move(tags);
  sample.Samples.push_back(metric::Sample{timestamp_, value});
  Put(std::move(sample));
}

void Emitter::Put(metric::MetricSample sample) {
  if (closed_) return;
  if (!queue_.Send(std::move(sample))) {
    closed_ = true;
    return;
  }
  ++count_;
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
      start_(options.start),
      clock_(options.clock ? options.clock
                           : std::function<ReadingTime()>(ScheduleClock(period_))),
      ticker_(options.first_wait.value_or(period_)),
      signal_(shape.signal_capacity) {}

PeriodicCollector::~PeriodicCollector() { Stop(); }

void PeriodicCollector::Start() {
  if (!start_) return;
  std::lock_guard guard(stop_mu_);
  if (stopped_ || sampler_.joinable()) return;
  sampler_ = std::thread([this] { log::Catch(logger, [this] { samplingLoop(); }); });
}

void PeriodicCollector::samplingLoop() {
  if (interval <= 0) {
    throw log::PanicMessage{"non-positive interval for the collector ticker: " +
                            std::to_string(interval)};
  }
  if (!ticker_.Wait()) return;  // the initial wait
  ticker_.Reset(period_);
  while (ticker_.Wait()) {
    SampleCycle();
    if (!signal_.Send(true)) return;
  }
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
  // prepared() reads the snapshot, so it is evaluated under the read lock too.
  std::shared_lock read(lock);
  if (!prepared()) return 0;
  if (taken_[0].steady != std::chrono::steady_clock::time_point{} &&
      taken_[0].steady == emitted_) {
    return 0;
  }
  emitted_ = taken_[0].steady;
  Emitter out(queue, ip, taken_[0].unix_seconds);
  emit(out);
  return out.count();
}

void PeriodicCollector::Collect(metric::SampleQueue& queue) {
  while (signal_.Receive()) EmitCycle(queue);
}

bool PeriodicCollector::StopEmitting() {
  ticker_.Stop();
  signal_.Close();
  return true;
}

void PeriodicCollector::Stop() {
  std::thread sampler;
  {
    std::lock_guard guard(stop_mu_);
    if (stopped_) return;
    stopped_ = true;
    sampler = std::move(sampler_);
  }
  ticker_.Stop();
  signal_.Close();
  if (sampler.joinable()) sampler.join();
}

}  // namespace omra::collector
