#include "base/ticker.h"

namespace omra {

Ticker::Ticker(Clock::duration period)
    : period_(period > Clock::duration::zero() ? period : std::chrono::milliseconds(1)),
      next_(Clock::now() + period_) {}

bool Ticker::Wait() {
  std::unique_lock lock(mu_);
  return WaitLocked(lock, nullptr);
}

bool Ticker::WaitUntil(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return WaitLocked(lock, &deadline);
}

bool Ticker::WaitLocked(std::unique_lock<std::mutex>& lock, const Clock::time_point* deadline) {
  while (!stopped_) {
    const auto now = Clock::now();
    if (now >= next_) {
      // Deliver one tick. Ticks missed while nobody waited collapse into this
      // one: the next is due one period after the most recent missed time.
      const auto behind = (now - next_) / period_;
      next_ += period_ * (behind + 1);
      return true;
    }
    if (deadline != nullptr) {
      if (now >= *deadline) return false;
      cv_.wait_until(lock, std::min(next_, *deadline));
    } else {
      cv_.wait_until(lock, next_);
    }
  }
  return false;
}

void Ticker::Reset() {
  std::lock_guard lock(mu_);
  next_ = Clock::now() + period_;
  cv_.notify_all();
}

void Ticker::Reset(Clock::duration period) {
  std::lock_guard lock(mu_);
  if (period > Clock::duration::zero()) period_ = period;
  next_ = Clock::now() + period_;
  cv_.notify_all();
}

void Ticker::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

Ticker::Clock::duration Ticker::Period() const {
  std::lock_guard lock(mu_);
  return period_;
}

}  // namespace omra
