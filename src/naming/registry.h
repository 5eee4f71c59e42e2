// Service-registry records and the driver interface behind the naming facade.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/channel.h"

namespace omra::naming {

// One registered service instance. JSON keys "id", "name", "host", "port",
// "address", "metadata", each left out when empty or zero.
struct App {
  std::string ID;  // name:host:port
  std::string Name;
  std::string Host;
  std::int64_t Port = 0;
  std::string Address;  // host:port, what peers connect to
  std::map<std::string, std::string> Metadata;

  // The App's JSON text.
  std::string String() const;
  bool operator==(const App&) const = default;
};

// Builds an App: ID = "%s:%s:%d" (name, host, port), Address = "%s:%d" (host, port).
App NewApp(const std::string& name, const std::string& host, std::int64_t port,
           std::map<std::string, std::string> metadata = {});
// Decodes an App's JSON text. A "port" that is not an integer from 0 to 65535
// makes the whole record undecodable.
[[nodiscard]] absl::StatusOr<App> ParseApp(std::string_view json);
// A port as a registry stores it: only a JSON integer from 0 to 65535; a
// fraction, a negative or huge number or another kind of value is an error.
[[nodiscard]] absl::StatusOr<std::int64_t> ParsePort(const nlohmann::json& value);

// Registry settings handed to a driver.
struct Config {
  std::string Driver;
  std::vector<std::string> Servers;
  std::string Username;
  std::string Password;  // a credential: never logged
};

// Tells a registered service that its registration has ended and why.
struct NotifyMessage {
  bool Stopped = false;
  std::string StopReason;
};

// The complete current instance list of one service, or the end of a watch.
struct WatchResponse {
  std::string AppName;
  std::vector<App> Apps;
  bool Canceled = false;
  absl::Status Error;  // OK when absent
};

using NotifyStream = std::shared_ptr<Channel<NotifyMessage>>;
using WatchStream = std::shared_ptr<Channel<WatchResponse>>;
using WatchSink = std::function<void(WatchResponse)>;

// A thread of a registry's own on which it reads all of its watches. Work
// posted to it runs there, between the reads.
class FollowLoop {
 public:
  virtual ~FollowLoop() = default;
  // Any thread: runs `work` on the loop at `when` (at once when that has
  // passed); work falling due at the same time runs in the order posted.
  virtual void Post(std::chrono::steady_clock::time_point when, std::function<void()> work) = 0;
};

// A registry driver. Thread-safe.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual absl::Status Deregister(const App& app) = 0;
  // A one-time read of all registered instances of the name.
  virtual absl::StatusOr<std::vector<App>> Discover(const std::string& name) = 0;
  // The stream delivers at most one NotifyMessage and is closed after it.
  virtual absl::StatusOr<NotifyStream> Register(const App& app) = 0;
  // Responses of all watches of a driver may share one stream.
  virtual absl::StatusOr<WatchStream> Watch(const std::string& name) = 0;

  // Registries that read all of their watches on one thread of their own
  // return it: the facade then follows every name on that thread (WatchOn)
  // instead of on a task of its own per name. Null by default.
  virtual FollowLoop* Loop() { return nullptr; }
  // Loop thread only, for registries with a loop: watches the name as Watch
  // does, but hands each response to `sink` on the loop instead of sending it
  // into a stream. A canceled response is the last; a later WatchOn of the
  // name replaces its watch. By default the sink gets a cancellation at once.
  virtual void WatchOn(const std::string& name, const WatchSink& sink) {
    sink(WatchResponse{name, {}, true, absl::UnimplementedError("no watch loop")});
  }
};

// The retry delay after `failures` consecutive failures (1 = the first):
// base * 2^(failures-1), never more than max.
std::chrono::milliseconds RetryDelay(int failures, std::chrono::milliseconds base,
                                     std::chrono::milliseconds max);

}  // namespace omra::naming
