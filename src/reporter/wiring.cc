#include "reporter/wiring.h"

#include "log/guard.h"

#include <condition_variable>
#include <mutex>

namespace omra::reporter {

namespace {

// Set once a collector's last emission is complete: its Collect has
// returned, or the collector attached to its queue reported it done.
class Latch {
 public:
  void Set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;  // guarded by mu_
};

struct Running {
  std::shared_ptr<metric::Collector> collector;
  std::shared_ptr<Latch> collected;
};

std::mutex& RunningMu() {
  static std::mutex mu;
  return mu;
}
std::vector<Running>& RunningCollectors() {
  static std::vector<Running> running;  // guarded by RunningMu()
  return running;
}

// Reporters of the wiring stay for the life of the process, whether or not
// the caller keeps the pipelines (never destroyed: the reporters' task may use them
// until the process ends).
void KeepForever(std::shared_ptr<MetricReporter> reporter) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<MetricReporter>>();
  std::lock_guard lock(mu);
  kept->push_back(std::move(reporter));
}

}  // namespace

bool ShutdownPipelines(std::chrono::steady_clock::time_point deadline) {
  std::vector<Running> running;
  {
    std::lock_guard lock(RunningMu());
    running = RunningCollectors();
  }
  std::vector<std::shared_ptr<Latch>> ending;
  for (const Running& r : running) {
    if (r.collector->StopEmitting()) ending.push_back(r.collected);
  }
  // The reporters still drain while the collectors finish their last
  // emissions.
  bool all = true;
  for (const auto& collected : ending) all = collected->WaitUntil(deadline) && all;
  return PersistAll(deadline) && all;
}

std::vector<Pipeline> Consume(const std::vector<std::shared_ptr<metric::Collector>>& collectors,
                              std::shared_ptr<naming::Naming> naming, const std::string& data_dir,
                              const std::string& ns, const std::string& register_name,
                              const std::string& token, const log::Log& logger,
                              Options options) {
  if (!options.logger.has_value()) options.logger = logger;
  std::vector<Pipeline> pipelines;
  for (std::size_t i = 0; i < collectors.size(); ++i) {
    if (collectors[i] == nullptr) continue;
    Pipeline p;
    p.key = std::to_string(i);
    p.collector = collectors[i];
    p.queue = std::make_shared<metric::SampleQueue>(kSampleQueueCapacity);
    pipelines.push_back(std::move(p));
  }
  // Emission starts before the reporters exist: building a reporter opens its
  // file queue and looks up the receiver, which can take seconds after a
  // restart with a backlog, and a collector whose emission has not started
  // takes no readings meanwhile. Its queue holds what it emits until then.
  for (const Pipeline& p : pipelines) {
    auto collected = std::make_shared<Latch>();
    {
      std::lock_guard lock(RunningMu());
      RunningCollectors().push_back(Running{p.collector, collected});
    }
    // A collector that emits from its own scheduler needs no task here.
    if (p.collector->Attach(p.queue, [collected] { collected->Set(); })) continue;
    log::Go(logger, [collector = p.collector, queue = p.queue, collected] {
      struct SetOnExit {
        Latch& latch;
        ~SetOnExit() { latch.Set(); }
      } set_on_exit{*collected};
      collector->Collect(*queue);
    });
  }
  for (Pipeline& p : pipelines) {
    p.reporter = NewMetricReporter(naming, data_dir, p.key, token, ns, register_name, options);
    // Batched and sent by the reporters' shared task.
    p.reporter->Attach(p.queue);
    KeepForever(p.reporter);
  }
  return pipelines;
}

}  // namespace omra::reporter
