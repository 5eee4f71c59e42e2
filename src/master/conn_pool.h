// Pooled gRPC client connections to the agent master, one pool per address.
//
// A pool is created on the first request for its address: it dials its initial
// connections at once (each its own TCP connection) and keeps them, plus empty
// slots, up to its capacity. A borrower takes a connection, makes its calls and
// returns it by closing the handle (the handle's destructor closes it too, so it
// is returned on every path). A connection idle for longer than the idle
// time-out is replaced when it is next taken; one older than the maximum age is
// closed when it is returned.
//
// Slots are handed out most recently returned first, so a steady borrower keeps
// reusing one warm connection instead of cycling through every idle one.
//
// Thread-safe. ConnPools serialises GetConn (including the wait for a free
// slot); returns only take the pool's own lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "grpcpp/channel.h"

namespace omra::master {

// Makes one client connection to `address`; `serial` differs for every
// connection a process dials, so no two share a transport.
using DialFunc = std::function<absl::StatusOr<std::shared_ptr<grpc::Channel>>(
    const std::string& address, std::uint64_t serial)>;

// Plain-TCP dial that starts connecting in the background and returns once
// that first attempt has settled (connected or failed), or after `settle`,
// whichever comes first; the connection goes on without the caller after
// that. Each connection is its own TCP connection; an attempt may take 5 s,
// and reconnect attempts back off from 1 s up to 5 s.
absl::StatusOr<std::shared_ptr<grpc::Channel>> DialSettled(const std::string& address,
                                                           std::uint64_t serial,
                                                           std::chrono::milliseconds settle);

// DialSettled with a 10 ms bound: a pool dials its connections one after
// another, and waiting for each attempt keeps 20 handshakes from piling onto
// gRPC's executor at once (which starts up to three more threads for them,
// kept for the life of the process). A master that answers or refuses
// settles an attempt within a millisecond or two on a local network; one
// that does not answer costs at most 10 ms per dial.
absl::StatusOr<std::shared_ptr<grpc::Channel>> DialInsecure(const std::string& address,
                                                            std::uint64_t serial);

struct PoolOptions {
  int initial = 20;   // dialled when the pool is created
  int capacity = 40;  // slots, filled or empty
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds max_age = std::chrono::hours(1);
  DialFunc dial = DialInsecure;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

class ConnPool;

// A borrowed connection. Movable; returned to its pool by Close or on
// destruction.
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(PooledConn&& other) noexcept;
  PooledConn& operator=(PooledConn&& other) noexcept;
  ~PooledConn();

  // The connection to make calls on; null once closed.
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  // Marks the connection as not worth keeping: Close then discards it.
  void MarkUnusable() { healthy_ = false; }
  // Returns the connection to its pool (discarding it when it is older than the
  // maximum age or marked unusable). Fails and changes nothing when it was
  // already returned.
  absl::Status Close();

 private:
  friend class ConnPool;
  using TimePoint = std::chrono::steady_clock::time_point;
  PooledConn(std::shared_ptr<ConnPool> pool, std::shared_ptr<grpc::Channel> channel,
             TimePoint dialed_at);

  std::shared_ptr<ConnPool> pool_;
  std::shared_ptr<grpc::Channel> channel_;
  TimePoint dialed_at_{};
  bool healthy_ = true;
};

// The pool of one address.
class ConnPool : public std::enable_shared_from_this<ConnPool> {
 public:
  // Dials the initial connections; fails with the first dial error.
  static absl::StatusOr<std::shared_ptr<ConnPool>> New(std::string address, PoolOptions options);

  // Waits for a free slot (until `deadline`, when given), replaces a
  // connection idle for too long, dials into an empty slot. A dial failure
  // puts the empty slot back and returns the error.
  absl::StatusOr<PooledConn> Take(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  const std::string& address() const { return address_; }
  // Slots currently waiting in the pool, and how many of them hold a connection.
  std::size_t FreeSlots() const;
  std::size_t OpenConnections() const;

 private:
  friend class PooledConn;
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Slot {
    std::shared_ptr<grpc::Channel> channel;  // null: an empty placeholder
    TimePoint dialed_at{};
    TimePoint returned_at{};
  };

  ConnPool(std::string address, PoolOptions options);
  void Put(Slot slot);
  void Return(std::shared_ptr<grpc::Channel> channel, TimePoint dialed_at, bool healthy);

  const std::string address_;
  const PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable slot_freed_;
  std::vector<Slot> free_;  // guarded by mu_; the back is taken first
};

// The address -> pool map. Pools are created on first use and kept for the
// life of the map.
class ConnPools {
 public:
  explicit ConnPools(PoolOptions options = {});

  // The pool of `address` (created when missing, dialling its initial
  // connections; on a dial error nothing is stored), then one Take from it.
  absl::StatusOr<PooledConn> GetConn(
      const std::string& address,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // The pool of `address` when one exists (tests, diagnostics).
  std::shared_ptr<ConnPool> Find(const std::string& address) const;

 private:
  const PoolOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ConnPool>> pools_;  // guarded by mu_
};

// The process-wide pools with the production settings.
ConnPools& Pools();
absl::StatusOr<PooledConn> GetConn(const std::string& address);

}  // namespace omra::master
