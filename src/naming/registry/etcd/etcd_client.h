// A small etcd v3 client over gRPC: prefix reads, puts bound to a lease,
// deletes, lease grant and keep-alive, and watches.
//
// One gRPC channel per configured endpoint; a unary request that finds its
// endpoint unavailable moves on to the next one, and the endpoint that answered
// is tried first next time. Streams open on the endpoint that answered last.
// When a user name and a password are both given, the client authenticates
// and sends the token as request metadata "token" on every call; a token the
// server no longer knows is renewed once per request. When no server answers
// while the client is built, authentication goes on in the background with the
// reconnect back-off, and requests fail as unavailable until it succeeds.
//
// A lost connection is re-established with a back-off of 1 s growing by 1.6
// up to reconnect_backoff_max (5 s), so the client is back within seconds of
// a server's return however long it was away. gRPC drives a connection
// attempt only while some thread waits on the channel (otherwise at its 5 s
// backup poll): requests made with Wait::kUntilConnected, and the background
// authentication, wait for the connection and so complete a reconnection as
// soon as the server accepts it.
//
// Thread-safe. Shutdown (or destruction) cancels every open stream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace grpc {
class Channel;
class ClientContext;
class Status;
}  // namespace grpc

namespace omra::naming::etcd {

struct ClientOptions {
  // "host:port" or "http://host:port".
  std::vector<std::string> endpoints;
  std::string username;
  std::string password;  // a credential: never logged, never part of an error text
  // Bound on authenticating while the client is built.
  std::chrono::milliseconds dial_timeout{5000};
  // Transport keep-alive: ping after this much silence, give up after the time-out.
  std::chrono::milliseconds keepalive_time{5000};
  std::chrono::milliseconds keepalive_timeout{5000};
  // Deadline of each unary request.
  std::chrono::milliseconds request_timeout{5000};
  // Reconnect back-off: the first delay and its cap; also the back-off of the
  // background authentication.
  std::chrono::milliseconds reconnect_backoff_initial{1000};
  std::chrono::milliseconds reconnect_backoff_max{5000};
  // Receives the client's diagnostics (background authentication); may be empty.
  std::function<void(std::string_view)> diagnostics;
};

// The delay before background authentication attempt `failures` + 1: the
// initial delay grown by 1.6 per failure, never more than the cap.
std::chrono::milliseconds ReconnectDelay(int failures, std::chrono::milliseconds initial,
                                         std::chrono::milliseconds max);

// The largest lease time-to-live the client takes from a server's answer; a
// larger (or hostile) value is treated as this one, so no time computation
// with it can overflow.
inline constexpr std::chrono::seconds kMaxLeaseTtl{24 * 3600};

struct KeyValue {
  std::string key;
  std::string value;
  std::int64_t mod_revision = 0;
  std::int64_t lease = 0;
};

struct RangeResult {
  std::vector<KeyValue> kvs;  // ascending key order
  std::int64_t revision = 0;  // store revision the read saw
};

struct WatchEvent {
  enum class Type { kPut, kDelete };
  Type type = Type::kPut;
  KeyValue kv;
  KeyValue prev_kv;  // filled only for watches with prev_kv
  bool has_prev_kv = false;
};

// One response of a watch. An empty event list is a progress notification.
struct WatchResult {
  std::vector<WatchEvent> events;
  std::int64_t revision = 0;
  bool canceled = false;  // the server ended the watch; no more results follow
  absl::Status error;     // why the watch was canceled or what went wrong
};

struct WatchOptions {
  std::string key;
  std::string range_end;            // empty: the key alone
  std::int64_t start_revision = 0;  // 0: from the next change on
  bool prev_kv = false;
  bool progress_notify = false;
};

class EtcdClient;
class GrpcWatchLoop;

// Registers a stream's context with its client, so Shutdown can cancel it.
class StreamRegistration {
 public:
  StreamRegistration(EtcdClient* client, grpc::ClientContext* context);
  ~StreamRegistration();
  StreamRegistration(const StreamRegistration&) = delete;
  StreamRegistration& operator=(const StreamRegistration&) = delete;

 private:
  EtcdClient* client_;
  grpc::ClientContext* context_;
};

// One watch, read by its owner. Next and Cancel may be called from different
// threads; Next from one thread at a time.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // Blocks for the next result; false once the stream has ended (status() then
  // says why). The server's confirmation of the watch is not reported; a refused
  // watch is reported as a canceled result.
  virtual bool Next(WatchResult* result) = 0;
  // Why the stream ended; OK while it runs.
  virtual absl::Status status() const = 0;
  // Ends the stream: a blocked Next returns false.
  virtual void Cancel() = 0;
};

// Keeps one lease alive: a renewal every TTL/3 after each answer. Ends when
// cancelled, when the stream fails, when no answer comes within the TTL, or
// when the server reports the lease gone; then `on_end` runs once, on the
// renewal's own thread, with the reason. Destruction cancels and waits.
class LeaseKeepAlive {
 public:
  virtual ~LeaseKeepAlive() = default;
  virtual void Cancel() = 0;
};

// One thread of its own that reads any number of watches on one shared
// stream and runs timed work between the reads: following N watches costs one
// thread, not N. The stream is opened with the first watch and again after it
// ended; its end cancels every watch on it (each handler gets a canceled
// result with the reason). The thread starts with the first Post.
//
// Destruction stops the thread: work not yet due is dropped, the stream is
// cancelled and no handler is called any more (nor after the client's
// Shutdown). Work that blocks (a request that waits for a connection) delays
// it; the client's Shutdown ends such requests at once.
class WatchLoop {
 public:
  using Handler = std::function<void(const WatchResult&)>;
  virtual ~WatchLoop() = default;
  // Any thread: runs `work` on the loop at `when` (at once when that has
  // passed); work falling due at the same time runs in the order posted.
  virtual void Post(std::chrono::steady_clock::time_point when, std::function<void()> work) = 0;
  // Loop thread only: opens a watch on the shared stream. Its results reach
  // `handler` on the loop; a canceled result is its last. Returns its handle.
  virtual std::uint64_t Add(const WatchOptions& options, Handler handler) = 0;
  // Loop thread only: ends the watch; its handler is not called again.
  virtual void Remove(std::uint64_t handle) = 0;
};

class EtcdClient {
 public:
  // How a request treats endpoints without a connection.
  enum class Wait {
    // Fail as unavailable at once (after trying every endpoint).
    kFailFast,
    // Wait for a connection, endpoint after endpoint for up to one request
    // time-out each (and first, for up to one request time-out, for a pending
    // background authentication).
    kUntilConnected,
  };

  // Fails on an empty endpoint list, an endpoint it cannot use, or (with
  // credentials) an authentication that a server refused. Without credentials
  // it does not wait for any server; with them it waits only as long as a
  // server answers (at most dial_timeout) and otherwise authenticates in the
  // background.
  [[nodiscard]] static absl::StatusOr<std::unique_ptr<EtcdClient>> New(ClientOptions options);
  ~EtcdClient();
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  // All keys in [key, range_end) (the key alone when range_end is empty).
  [[nodiscard]] absl::StatusOr<RangeResult> Range(const std::string& key,
                                                  const std::string& range_end,
                                                  Wait wait = Wait::kFailFast);
  // Returns the revision of the write.
  [[nodiscard]] absl::StatusOr<std::int64_t> Put(const std::string& key, const std::string& value,
                                                 std::int64_t lease);
  // Deletes the key; returns the revision of the delete.
  [[nodiscard]] absl::StatusOr<std::int64_t> Delete(const std::string& key);
  // Grants a lease of ttl seconds; returns its ID.
  [[nodiscard]] absl::StatusOr<std::int64_t> Grant(std::int64_t ttl_seconds);

  // Opens a watch; failures show as the end of the stream.
  std::unique_ptr<Watcher> Watch(const WatchOptions& options);
  // A loop that reads many watches on one stream (see WatchLoop); it must be
  // destroyed before the client.
  std::unique_ptr<WatchLoop> NewWatchLoop();
  // Starts renewing the lease and waits for the first answer (up to the request
  // time-out); fails when none comes. `on_end` is not called for a failed start.
  [[nodiscard]] absl::StatusOr<std::unique_ptr<LeaseKeepAlive>> KeepAlive(
      std::int64_t lease, std::chrono::milliseconds ttl,
      std::function<void(const absl::Status&)> on_end);

  // Cancels every open stream; streams opened afterwards end at once.
  void Shutdown();

  // The token currently sent; empty without authentication (for tests).
  std::string token() const;
  // False while credentials are set and no authentication has succeeded yet.
  bool authenticated() const { return authenticated_.load(); }

 private:
  struct Endpoint;
  friend class StreamRegistration;
  friend class GrpcWatchLoop;

  explicit EtcdClient(ClientOptions options);
  absl::Status Dial();
  // With `one_round`, gives up as soon as every endpoint was found unavailable
  // instead of retrying until the deadline.
  absl::Status Authenticate(std::chrono::system_clock::time_point deadline,
                            bool one_round = false);
  // Retries authentication with the reconnect back-off until it succeeds or the
  // client shuts down.
  void AuthenticateInBackground();
  bool SleepUnlessShutDown(std::chrono::milliseconds d);
  void PrepareContext(grpc::ClientContext& context) const;
  // Runs a unary call with failover and token renewal.
  absl::Status Invoke(const std::function<absl::Status(Endpoint&, grpc::ClientContext&)>& call,
                      Wait wait = Wait::kFailFast);
  // Returns when authenticated, shut down or at the deadline.
  void WaitUntilAuthenticated(std::chrono::system_clock::time_point deadline);
  bool ShutDown();
  // One unary method of an endpoint's stub, run through Invoke.
  template <typename Stub, typename Request, typename Response>
  absl::Status Unary(std::unique_ptr<Stub> Endpoint::*stub,
                     grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                     const Request& request, Response* response, Wait wait = Wait::kFailFast);
  Endpoint& StreamEndpoint();

  void AddStream(grpc::ClientContext* context);
  void RemoveStream(grpc::ClientContext* context);

  const ClientOptions options_;
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  std::atomic<std::size_t> current_{0};  // endpoint that answered last

  mutable std::mutex token_mu_;
  std::string token_;  // guarded by token_mu_

  // False until credentials were accepted; set under streams_mu_ (waited for on shutdown_cv_).
  std::atomic<bool> authenticated_{true};

  std::mutex streams_mu_;
  std::condition_variable shutdown_cv_;     // signalled by Shutdown and by authentication
  std::set<grpc::ClientContext*> streams_;  // guarded by streams_mu_; open streams
  bool shut_down_ = false;                  // guarded by streams_mu_
  std::thread auth_thread_;                 // background authentication, if any
};

// "http://host:port" and "host:port" give the gRPC target "host:port"; other
// schemes are refused.
[[nodiscard]] absl::StatusOr<std::string> EndpointTarget(const std::string& endpoint);

// The exclusive end of the range of all keys that begin with `prefix`.
std::string PrefixRangeEnd(const std::string& prefix);

}  // namespace omra::naming::etcd
