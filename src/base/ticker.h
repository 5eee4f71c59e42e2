// Periodic tick source that never piles up cycles: while nobody waits, at most
// one missed tick is remembered. Reset restarts the period from now; Stop ends
// the ticker and wakes a waiter. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace omra {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Ticker(Clock::duration period);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Blocks until the next tick. Returns false once the ticker is stopped.
  bool Wait();
  // Waits for a tick until the deadline; false when the deadline passed first
  // or the ticker is stopped.
  bool WaitUntil(Clock::time_point deadline);

  // Restarts the period from now and forgets a pending tick.
  void Reset();
  void Reset(Clock::duration period);
  void Stop();
  Clock::duration Period() const;

 private:
  bool WaitLocked(std::unique_lock<std::mutex>& lock, const Clock::time_point* deadline);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Clock::duration period_;  // guarded by mu_
  Clock::time_point next_;  // guarded by mu_; the next tick's due time
  bool stopped_ = false;    // guarded by mu_
};

}  // namespace omra
