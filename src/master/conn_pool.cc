#include "master/conn_pool.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/support/channel_arguments.h"

namespace omra::master {
namespace {

// Distinct for every connection the process dials.
std::uint64_t NextSerial() {
  static std::atomic<std::uint64_t> serial{0};
  return ++serial;
}

}  // namespace

absl::StatusOr<std::shared_ptr<grpc::Channel>> DialSettled(const std::string& address,
                                                           std::uint64_t serial,
                                                           std::chrono::milliseconds settle) {
  if (address.empty()) return absl::InvalidArgumentError("grpc dial: empty address");
  grpc::ChannelArguments args;
  // A transport of its own: without these, channels to one address share one
  // TCP connection and a pool would hold 20 handles to the same socket.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt("omra.pool_conn_serial", static_cast<int>(serial & 0x7fffffff));
  // One connection attempt may take 5 s.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 5000);
  // Reconnect soon after a failure, but never spin against a dead master.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  if (channel == nullptr) return absl::InternalError("grpc dial " + address + ": no channel");
  // Start connecting in the background now, and give the attempt a moment.
  channel->GetState(/*try_to_connect=*/true);
  const auto until = std::chrono::system_clock::now() + settle;
  for (grpc_connectivity_state state = channel->GetState(false);
       state == GRPC_CHANNEL_IDLE || state == GRPC_CHANNEL_CONNECTING;
       state = channel->GetState(false)) {
    if (!channel->WaitForStateChange(state, until)) break;
  }
  return channel;
}

absl::StatusOr<std::shared_ptr<grpc::Channel>> DialInsecure(const std::string& address,
                                                            std::uint64_t serial) {
  return DialSettled(address, serial, std::chrono::milliseconds(10));
}

// ---------------------------------------------------------------------------
// PooledConn

PooledConn::PooledConn(std::shared_ptr<ConnPool> pool, std::shared_ptr<grpc::Channel> channel,
                       TimePoint dialed_at)
    : pool_(std::move(pool)), channel_(std::move(channel)), dialed_at_(dialed_at) {}

PooledConn::PooledConn(PooledConn&& other) noexcept
    : pool_(std::move(other.pool_)),
      channel_(std::move(other.channel_)),
      dialed_at_(other.dialed_at_),
      healthy_(other.healthy_) {}

PooledConn& PooledConn::operator=(PooledConn&& other) noexcept {
  if (this != &other) {
    (void)Close();
    pool_ = std::move(other.pool_);
    channel_ = std::move(other.channel_);
    dialed_at_ = other.dialed_at_;
    healthy_ = other.healthy_;
  }
  return *this;
}

PooledConn::~PooledConn() { (void)Close(); }

absl::Status PooledConn::Close() {
  if (pool_ == nullptr) {
    return absl::FailedPreconditionError("grpc pool: connection already returned");
  }
  std::shared_ptr<ConnPool> pool = std::move(pool_);
  pool_ = nullptr;
  pool->Return(std::move(channel_), dialed_at_, healthy_);
  channel_ = nullptr;
  return absl::OkStatus();
}

// ---------------------------------------------------------------------------
// ConnPool

ConnPool::ConnPool(std::string address, PoolOptions options)
    : address_(std::move(address)), options_(std::move(options)) {}

absl::StatusOr<std::shared_ptr<ConnPool>> ConnPool::New(std::string address, PoolOptions options) {
  std::shared_ptr<ConnPool> pool(new ConnPool(std::move(address), std::move(options)));
  const PoolOptions& o = pool->options_;
  const int capacity = std::max(o.capacity, 1);
  const int initial = std::clamp(o.initial, 0, capacity);
  std::vector<Slot> dialed;
  for (int i = 0; i < initial; ++i) {
    absl::StatusOr<std::shared_ptr<grpc::Channel>> channel =
        o.dial(pool->address_, NextSerial());
    if (!channel.ok()) return channel.status();  // the channels dialled so far close here
    const TimePoint now = o.now();
    dialed.push_back(Slot{std::move(*channel), now, now});
  }
  // Empty placeholders below the connections, so connections are taken first.
  pool->free_.resize(static_cast<std::size_t>(capacity - initial));
  for (Slot& slot : dialed) pool->free_.push_back(std::move(slot));
  return pool;
}

absl::StatusOr<PooledConn> ConnPool::Take(std::optional<TimePoint> deadline) {
  std::unique_lock lock(mu_);
  if (deadline.has_value()) {
    if (!slot_freed_.wait_until(lock, *deadline, [&] { return !free_.empty(); })) {
      return absl::DeadlineExceededError("grpc pool: timed out waiting for a free connection");
    }
  } else {
    slot_freed_.wait(lock, [&] { return !free_.empty(); });
  }
  Slot slot = std::move(free_.back());
  free_.pop_back();
  lock.unlock();

  const TimePoint now = options_.now();
  if (slot.channel != nullptr && now - slot.returned_at > options_.idle_timeout) {
    slot.channel = nullptr;  // idle too long: closed, the slot is empty now
  }
  if (slot.channel == nullptr) {
    absl::StatusOr<std::shared_ptr<grpc::Channel>> channel =
        options_.dial(address_, NextSerial());
    if (!channel.ok()) {
      Put(Slot{});
      return channel.status();
    }
    slot.channel = std::move(*channel);
    slot.dialed_at = options_.now();
  }
  return PooledConn(shared_from_this(), std::move(slot.channel), slot.dialed_at);
}

void ConnPool::Put(Slot slot) {
  {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(slot));
  }
  slot_freed_.notify_one();
}

void ConnPool::Return(std::shared_ptr<grpc::Channel> channel, TimePoint dialed_at, bool healthy) {
  const TimePoint now = options_.now();
  if (now - dialed_at > options_.max_age) healthy = false;
  if (!healthy) {
    channel.reset();  // closes the connection once no call holds it
    Put(Slot{});
    return;
  }
  Put(Slot{std::move(channel), dialed_at, now});
}

std::size_t ConnPool::FreeSlots() const {
  std::lock_guard lock(mu_);
  return free_.size();
}

std::size_t ConnPool::OpenConnections() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const Slot& slot : free_) n += slot.channel != nullptr ? 1 : 0;
  return n;
}

// ---------------------------------------------------------------------------
// ConnPools

ConnPools::ConnPools(PoolOptions options) : options_(std::move(options)) {}

absl::StatusOr<PooledConn> ConnPools::GetConn(const std::string& address,
                                              std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::lock_guard lock(mu_);
  std::shared_ptr<ConnPool>& pool = pools_[address];
  if (pool == nullptr) {
    absl::StatusOr<std::shared_ptr<ConnPool>> created = ConnPool::New(address, options_);
    if (!created.ok()) {
      pools_.erase(address);
      return created.status();
    }
    pool = std::move(*created);
  }
  return pool->Take(deadline);
}

std::shared_ptr<ConnPool> ConnPools::Find(const std::string& address) const {
  std::lock_guard lock(mu_);
  auto it = pools_.find(address);
  return it == pools_.end() ? nullptr : it->second;
}

ConnPools& Pools() {
  static ConnPools* const pools = new ConnPools();
  return *pools;
}

absl::StatusOr<PooledConn> GetConn(const std::string& address) { return Pools().GetConn(address); }

}  // namespace omra::master
