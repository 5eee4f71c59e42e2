#include "base/scheduler.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <utility>

namespace omra {

class Scheduler::Job {
 public:
  Job(Clock::time_point first, Clock::duration period, std::function<bool()> body,
      std::function<void()> ended)
      : body(std::move(body)),
        ended(std::move(ended)),
        period(period > Clock::duration::zero() ? period : std::chrono::milliseconds(1)),
        next(first) {}

  const std::function<bool()> body;
  std::function<void()> ended;  // guarded by the scheduler's mu_; taken when the job ends
  const Clock::duration period;
  // All guarded by the scheduler's mu_.
  Clock::time_point next;  // the next grid point that has not been run
  bool run_now = false;    // run at once, grid unchanged
  bool running = false;
  bool over = false;       // cancelled or ended by its body
};

Scheduler::Scheduler(std::size_t workers) : worker_count_(std::max<std::size_t>(workers, 1)) {}

Scheduler::~Scheduler() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    threads.swap(threads_);
    cv_.notify_all();
  }
  for (std::thread& t : threads) t.join();
}

Scheduler& Scheduler::Shared() {
  // Deliberately leaked: jobs may still run while static objects are destroyed.
  static Scheduler* shared = new Scheduler();
  return *shared;
}

std::shared_ptr<Scheduler::Job> Scheduler::Add(Clock::time_point first, Clock::duration period,
                                               std::function<bool()> body,
                                               std::function<void()> ended) {
  auto job = std::make_shared<Job>(first, period, std::move(body), std::move(ended));
  std::lock_guard lock(mu_);
  if (shutdown_) {
    job->over = true;
    return job;
  }
  jobs_.push_back(job);
  StartWorkersLocked();
  cv_.notify_all();
  return job;
}

void Scheduler::StartWorkersLocked() {
  while (threads_.size() < worker_count_) threads_.emplace_back([this] { WorkerLoop(); });
}

void Scheduler::RunNow(const std::shared_ptr<Job>& job) {
  std::lock_guard lock(mu_);
  if (job->over) return;
  job->run_now = true;
  cv_.notify_all();
}

void Scheduler::Cancel(const std::shared_ptr<Job>& job) {
  std::function<void()> ended;
  {
    std::lock_guard lock(mu_);
    if (job->over) return;
    job->over = true;
    if (job->running) return;  // the worker ends it after the run
    std::erase(jobs_, job);
    ended = std::move(job->ended);
  }
  if (ended) ended();
}

std::shared_ptr<Scheduler::Job> Scheduler::NextLocked() const {
  std::shared_ptr<Job> best;
  for (const std::shared_ptr<Job>& job : jobs_) {
    if (job->running || job->over) continue;
    if (job->run_now) return job;
    if (best == nullptr || job->next < best->next) best = job;
  }
  return best;
}

void Scheduler::WorkerLoop() {
  std::unique_lock lock(mu_);
  while (!shutdown_) {
    std::shared_ptr<Job> job = NextLocked();
    if (job == nullptr) {
      cv_.wait(lock);
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (!job->run_now && job->next > now) {
      cv_.wait_until(lock, job->next);
      continue;
    }
    job->run_now = false;
    if (job->next <= now) {
      // This run takes the most recent grid point that has passed; the
      // points before it are dropped.
      job->next += job->period * ((now - job->next) / job->period + 1);
    }
    job->running = true;
    // Another job that is due now would otherwise wait for a sleeping
    // worker's own deadline, which may be later.
    if (const std::shared_ptr<Job> other = NextLocked();
        other != nullptr && (other->run_now || other->next <= now)) {
      cv_.notify_one();
    }
    lock.unlock();
    bool keep = false;
    try {
      keep = job->body();
    } catch (const std::exception& e) {
      std::cerr << "scheduler: a job ended with an exception: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "scheduler: a job ended with an exception" << std::endl;
    }
    lock.lock();
    job->running = false;
    if (!keep) job->over = true;
    if (job->over) {
      std::erase(jobs_, job);
      std::function<void()> ended = std::move(job->ended);
      job->ended = nullptr;
      if (ended) {
        lock.unlock();
        ended();
        lock.lock();
      }
    }
  }
}

}  // namespace omra
