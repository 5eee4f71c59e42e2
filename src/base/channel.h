// Bounded blocking FIFO shared between producer and consumer tasks.
//
// Capacity 0 is a rendezvous: Send returns only once a receiver has taken the
// value. Producers block while the channel is full; nothing is ever dropped.
// Close wakes every waiter: pending values can still be received, further
// sends fail. Thread-safe.
//
// A consumer that serves many channels from one task does not block in
// Receive: it registers a watcher (Watch), which the channel calls when it
// holds a given number of values (a full channel always counts) and when it
// is closed, and takes what is held with ReceiveAvailable.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace omra {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until the value is queued (or, for capacity 0, taken by a receiver).
  // Returns false when the channel is closed; the value is then not delivered.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < std::max<std::size_t>(capacity_, 1); });
    if (closed_) return false;
    items_.push_back(std::move(value));
    const std::uint64_t ticket = ++pushed_;
    not_empty_.notify_one();
    PushedLocked();
    if (capacity_ == 0) {
      taken_cv_.wait(lock, [&] { return closed_ || taken_ >= ticket; });
      return taken_ >= ticket;
    }
    return true;
  }

  // Queues the values in order with one lock and one wake-up for as many as
  // there is room for, blocking while the channel is full (a batch larger
  // than the free room goes in as room is made). Returns how many were
  // queued: fewer than values.size() only when the channel was closed, in
  // which case the rest is not delivered. A rendezvous channel takes them one
  // Send at a time.
  std::size_t SendAll(std::vector<T> values) { return SendAll(&values); }

  // The same, moving the values out of *values, which is left empty with its
  // capacity kept: a producer that sends a batch every cycle reuses it.
  std::size_t SendAll(std::vector<T>* values) {
    std::vector<T>& batch = *values;
    std::size_t sent = 0;
    if (capacity_ == 0) {
      for (T& value : batch) {
        if (!Send(std::move(value))) break;
        ++sent;
      }
      batch.clear();
      return sent;
    }
    std::unique_lock lock(mu_);
    while (sent < batch.size()) {
      not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) break;
      const std::size_t room = std::min(capacity_ - items_.size(), batch.size() - sent);
      for (std::size_t i = 0; i < room; ++i) items_.push_back(std::move(batch[sent + i]));
      sent += room;
      pushed_ += room;
      if (room == 1) {
        not_empty_.notify_one();
      } else {
        not_empty_.notify_all();
      }
      PushedLocked();
    }
    lock.unlock();
    batch.clear();
    return sent;
  }

  // Queues the value only when that needs no waiting. Not available for rendezvous
  // channels unless a receiver is already waiting.
  bool TrySend(T value) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    if (capacity_ == 0 ? waiting_receivers_ == 0 || !items_.empty() : items_.size() >= capacity_) {
      return false;
    }
    items_.push_back(std::move(value));
    ++pushed_;
    not_empty_.notify_one();
    PushedLocked();
    return true;
  }

  // Blocks until a value arrives; nullopt once the channel is closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    --waiting_receivers_;
    return PopLocked();
  }

  // Like Receive, but gives up at the deadline and returns nullopt.
  template <typename Clock, typename Duration>
  std::optional<T> ReceiveUntil(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    not_empty_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); });
    --waiting_receivers_;
    return PopLocked();
  }

  template <typename Rep, typename Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    return ReceiveUntil(std::chrono::steady_clock::now() + timeout);
  }

  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    return PopLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    taken_cv_.notify_all();
    if (watcher_) watcher_();
  }

  // Registers fn (replacing an earlier watcher; an empty fn removes it) and
  // sets its threshold as SetWatchThreshold does. fn is called once the channel
  // holds at least `threshold` values, then not again until the consumer
  // re-arms it (ReceiveAvailable, SetWatchThreshold), and on Close. It runs
  // under the channel's lock: it must be short and must not call into this
  // channel.
  void Watch(std::function<void()> fn, std::size_t threshold) {
    std::lock_guard lock(mu_);
    watcher_ = std::move(fn);
    ArmLocked(threshold);
  }

  // Re-arms the watcher for `threshold` values (at least 1, at most the
  // capacity, so a full channel always calls it); calls it at once when the
  // channel already holds that many or is closed.
  void SetWatchThreshold(std::size_t threshold) {
    std::lock_guard lock(mu_);
    ArmLocked(threshold);
  }

  // Moves up to `max` held values, oldest first, to the end of out without
  // waiting and re-arms the watcher. Returns how many were moved.
  std::size_t ReceiveAvailable(std::vector<T>& out, std::size_t max) {
    std::lock_guard lock(mu_);
    const std::size_t n = std::min(max, items_.size());
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    if (n > 0) {
      taken_ += n;
      not_full_.notify_all();
      taken_cv_.notify_all();
    }
    watch_armed_ = true;
    if (watcher_ && items_.size() >= watch_threshold_) {
      watch_armed_ = false;
      watcher_();
    }
    return n;
  }

  // True once the channel is closed and every value has been received.
  bool Drained() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    not_full_.notify_one();
    taken_cv_.notify_all();
    return value;
  }

  // Every push calls this: the watcher hears of a channel that reached its threshold.
  void PushedLocked() {
    if (watch_armed_ && watcher_ && items_.size() >= watch_threshold_) {
      watch_armed_ = false;
      watcher_();
    }
  }

  void ArmLocked(std::size_t threshold) {
    watch_threshold_ = std::clamp<std::size_t>(threshold, 1, std::max<std::size_t>(capacity_, 1));
    watch_armed_ = true;
    if (watcher_ && (closed_ || items_.size() >= watch_threshold_)) {
      watch_armed_ = false;
      watcher_();
    }
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable taken_cv_;
  std::deque<T> items_;              // guarded by mu_
  std::uint64_t pushed_ = 0;         // guarded by mu_
  std::uint64_t taken_ = 0;          // guarded by mu_
  std::size_t waiting_receivers_ = 0;  // guarded by mu_
  bool closed_ = false;              // guarded by mu_
  std::function<void()> watcher_;    // guarded by mu_
  std::size_t watch_threshold_ = 1;  // guarded by mu_
  bool watch_armed_ = false;         // guarded by mu_
};

}  // namespace omra
