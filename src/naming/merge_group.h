// Merges concurrent calls that carry the same key: while one call with a key
// runs, further calls with that key wait for it and receive its result (or its
// exception) instead of running. A call that starts after the running one has
// finished runs anew. Thread-safe.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace omra::naming {

template <typename T>
class MergeGroup {
 public:
  T Do(const std::string& key, const std::function<T()>& fn) {
    std::unique_lock lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<Call> call = it->second;
      ++call->waiters;
      done_.wait(lock, [&] { return call->done; });
      if (call->error) std::rethrow_exception(call->error);
      return *call->result;
    }
    auto call = std::make_shared<Call>();
    calls_.emplace(key, call);
    lock.unlock();
    std::optional<T> result;
    std::exception_ptr error;
    try {
      result.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    call->result = result;  // waiters read their own copy of this
    call->error = error;
    call->done = true;
    calls_.erase(key);
    done_.notify_all();
    lock.unlock();
    if (error) std::rethrow_exception(error);
    return *std::move(result);
  }

  // Number of calls waiting on the running call with this key; for tests.
  int Waiters(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second->waiters;
  }

 private:
  struct Call {
    bool done = false;
    int waiters = 0;
    std::optional<T> result;
    std::exception_ptr error;
  };

  mutable std::mutex mu_;
  std::condition_variable done_;
  std::map<std::string, std::shared_ptr<Call>> calls_;  // running calls; guarded by mu_
};

}  // namespace omra::naming
