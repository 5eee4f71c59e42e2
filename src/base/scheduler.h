// Runs periodic jobs on a small fixed pool of worker threads driven by one
// schedule, instead of one thread (and one timer) per periodic task.
//
// Each job keeps the semantics of a Ticker-driven loop: its runs fall on the
// grid first, first + period, first + 2 period, ...; a job never runs on two
// workers at once; a grid point that passes while the job is running makes it
// run once more as soon as that run ends, and every further point that passed
// meanwhile is dropped, so runs never pile up. A run that takes long (a slow
// read, an emission blocked on a full queue) holds one worker: other jobs are
// delayed only when every worker is held that way.
//
// Idle workers wait for the earliest due job with a timed wait; nothing else
// wakes them. A job ends when it is cancelled or when its body returns false
// (an exception escaping the body ends it too and is reported on standard
// error: bodies are expected to run under their own panic guard). Its `ended`
// callback then runs once, after its last run, on the thread that ended it.
//
// Thread-safe. The destructor waits for the runs in progress and stops the
// workers; jobs still scheduled then never run again and their `ended`
// callbacks are not called.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace omra {

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;
  class Job;

  // `workers` (at least 1) threads, started with the first job.
  explicit Scheduler(std::size_t workers = kDefaultWorkers);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The pool the agent's periodic collectors share; never destroyed.
  static Scheduler& Shared();
  static constexpr std::size_t kDefaultWorkers = 2;

  // Schedules `body` at `first` and then every `period` (a non-positive
  // period counts as 1 ms). The body returns false to end the job. `ended`
  // (optional) is called once the job has ended and no run is in progress.
  std::shared_ptr<Job> Add(Clock::time_point first, Clock::duration period,
                           std::function<bool()> body, std::function<void()> ended = {});

  // Runs the job as soon as a worker is free (after the run in progress, if
  // any), without moving its grid. Does nothing for an ended job.
  void RunNow(const std::shared_ptr<Job>& job);

  // Ends the job: it is not run again; a run in progress finishes. Does not
  // wait: `ended` runs here when no run is in progress, otherwise on the
  // worker once the run is over. Idempotent.
  void Cancel(const std::shared_ptr<Job>& job);

  std::size_t workers() const { return worker_count_; }

 private:
  void StartWorkersLocked();
  void WorkerLoop();
  // The idle job that is due first; null when none.
  std::shared_ptr<Job> NextLocked() const;

  const std::size_t worker_count_;
  std::mutex mu_;
  std::condition_variable cv_;                // with mu_: the schedule changed
  std::vector<std::shared_ptr<Job>> jobs_;    // guarded by mu_; the live jobs
  std::vector<std::thread> threads_;          // guarded by mu_
  bool shutdown_ = false;                     // guarded by mu_
};

}  // namespace omra
