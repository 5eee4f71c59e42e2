// A scripted Registry for facade tests: answers and failures are set by the
// test, every call is counted, and watch streams are handed to the test.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "naming/registry.h"

namespace omra::naming::testing {

class FakeRegistry : public Registry {
 public:
  absl::Status Deregister(const App&) override {
    ++deregister_calls;
    return Next(deregister_results);
  }

  absl::StatusOr<std::vector<App>> Discover(const std::string& name) override {
    ++discover_calls;
    std::shared_future<void> gate;
    {
      std::lock_guard lock(mu);
      gate = discover_gate;
    }
    if (gate.valid()) {
      ++discover_waiting;
      gate.wait();
    }
    std::lock_guard lock(mu);
    auto it = answers.find(name);
    if (it == answers.end()) return std::vector<App>{};
    return it->second;
  }

  absl::StatusOr<NotifyStream> Register(const App&) override {
    ++register_calls;
    std::shared_future<void> gate;
    {
      std::lock_guard lock(mu);
      gate = register_gate;
    }
    if (gate.valid()) gate.wait();
    absl::Status status = Next(register_results);
    if (!status.ok()) return status;
    return notify;
  }

  absl::StatusOr<WatchStream> Watch(const std::string& name) override {
    ++watch_calls;
    std::lock_guard lock(mu);
    watched_names.push_back(name);
    if (!watch_error.ok()) return watch_error;
    if (!fresh_streams) return shared_stream;
    streams.push_back(std::make_shared<Channel<WatchResponse>>(0));
    return streams.back();
  }

  void SetAnswer(const std::string& name, absl::StatusOr<std::vector<App>> answer) {
    std::lock_guard lock(mu);
    answers.insert_or_assign(name, std::move(answer));
  }

  std::vector<std::string> WatchedNames() {
    std::lock_guard lock(mu);
    return watched_names;
  }

  WatchStream Stream(std::size_t i) {
    std::lock_guard lock(mu);
    return i < streams.size() ? streams[i] : nullptr;
  }

  std::mutex mu;
  std::map<std::string, absl::StatusOr<std::vector<App>>> answers;  // guarded by mu
  std::shared_future<void> discover_gate;                           // guarded by mu
  std::shared_future<void> register_gate;                           // guarded by mu
  std::deque<absl::Status> register_results;                        // guarded by mu
  std::deque<absl::Status> deregister_results;                      // guarded by mu
  absl::Status watch_error;                                         // guarded by mu
  bool fresh_streams = false;                                       // guarded by mu
  std::vector<WatchStream> streams;                                 // guarded by mu
  std::vector<std::string> watched_names;                           // guarded by mu; per Watch call
  const WatchStream shared_stream = std::make_shared<Channel<WatchResponse>>(0);
  const NotifyStream notify = std::make_shared<Channel<NotifyMessage>>(1);

  std::atomic<int> discover_calls{0};
  std::atomic<int> discover_waiting{0};
  std::atomic<int> watch_calls{0};
  std::atomic<int> register_calls{0};
  std::atomic<int> deregister_calls{0};

 private:
  absl::Status Next(std::deque<absl::Status>& results) {
    std::lock_guard lock(mu);
    if (results.empty()) return absl::OkStatus();
    absl::Status s = results.front();
    results.pop_front();
    return s;
  }
};

// A FakeRegistry with a loop of its own (one thread running posted work in
// time order), as the etcd driver has: WatchOn records the sink of each name
// (or cancels at once with watch_error), and the test hands responses to a
// name's sink on the loop with Deliver.
class LoopingRegistry : public FakeRegistry, public FollowLoop {
 public:
  LoopingRegistry() : thread_([this] { Run(); }) {}
  ~LoopingRegistry() override {
    {
      std::lock_guard lock(loop_mu_);
      stopping_ = true;
    }
    loop_cv_.notify_all();
    thread_.join();
  }

  FollowLoop* Loop() override { return this; }

  void Post(std::chrono::steady_clock::time_point when, std::function<void()> work) override {
    std::lock_guard lock(loop_mu_);
    timers_.emplace(when, std::move(work));
    loop_cv_.notify_all();
  }

  void WatchOn(const std::string& name, const WatchSink& sink) override {
    EXPECT_EQ(std::this_thread::get_id(), thread_.get_id()) << "WatchOn off the loop";
    ++watch_calls;
    absl::Status error;
    {
      std::lock_guard lock(mu);
      watched_names.push_back(name);
      error = watch_error;
      if (error.ok()) sinks[name] = sink;
    }
    if (!error.ok()) sink(WatchResponse{name, {}, true, error});
  }

  // Hands the response to the current sink of `name`, on the loop.
  void Deliver(const std::string& name, WatchResponse response) {
    Post(std::chrono::steady_clock::now(), [this, name, response] {
      WatchSink sink;
      {
        std::lock_guard lock(mu);
        sink = sinks[name];
      }
      if (sink) sink(response);
    });
  }

  bool HasSink(const std::string& name) {
    std::lock_guard lock(mu);
    return sinks.contains(name);
  }

  std::thread::id LoopThread() const { return thread_.get_id(); }

  std::map<std::string, WatchSink> sinks;  // guarded by mu

 private:
  void Run() {
    std::unique_lock lock(loop_mu_);
    while (!stopping_) {
      if (timers_.empty()) {
        loop_cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        loop_cv_.wait_until(lock, first->first);
        continue;
      }
      std::function<void()> work = std::move(first->second);
      timers_.erase(first);
      lock.unlock();
      work();
      lock.lock();
    }
  }

  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  bool stopping_ = false;
  std::thread thread_;  // last: uses everything above
};

// Polls pred until it holds or two seconds have passed.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace omra::naming::testing
