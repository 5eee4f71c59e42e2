#include "master/conn_pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "grpcpp/security/server_credentials.h"
#include "grpcpp/server.h"
#include "grpcpp/server_builder.h"
#include "kivoagentmaster/service.grpc.pb.h"
#include "gtest/gtest.h"

namespace omra::master {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::minutes;
using std::chrono::seconds;

// Accepts TCP connections on a loopback port and counts them; keeps each open.
class CountingListener {
 public:
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 128), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          accepted_.push_back(c);
          ++count_;
        }
      }
    });
  }
  ~CountingListener() {
    stop_ = true;
    thread_.join();
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int count() const { return count_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::vector<int> accepted_;  // touched by the accept thread only, until joined
  std::thread thread_;
};

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = seconds(10)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(ConnPoolDial, FirstTakeOpensTwentySeparateConnections) {
  CountingListener server;
  ConnPools pools;  // production settings and dial
  absl::StatusOr<PooledConn> conn = pools.GetConn(server.address());
  ASSERT_TRUE(conn.ok()) << conn.status();
  ASSERT_NE(conn->channel(), nullptr);
  EXPECT_TRUE(WaitFor([&] { return server.count() >= 20; })) << server.count();
  // The connections were dialled at creation; the take itself added none.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.count(), 20);
  ASSERT_NE(pools.Find(server.address()), nullptr);
  EXPECT_EQ(pools.Find(server.address())->FreeSlots(), 39u);
  EXPECT_EQ(pools.Find(server.address())->OpenConnections(), 19u);

  // Returned and taken again at once: the same connection, nothing dialled.
  const grpc::Channel* first = conn->channel().get();
  ASSERT_TRUE(conn->Close().ok());
  absl::StatusOr<PooledConn> again = pools.GetConn(server.address());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->channel().get(), first);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.count(), 20);
}

// A dial returns once its first attempt has settled: connected to a server
// that speaks HTTP/2, failed against a port nobody listens on. The bound is
// far above either, so returning with a settled state shows the wait ended
// on the attempt, not on the bound. A server that accepts but never answers
// keeps the attempt going past a short bound, and the dial still returns.
TEST(ConnPoolDial, DialWaitsForTheFirstAttemptToSettle) {
  int port = 0;
  kivoagentmaster::KivoAgentMaster::Service unimplemented;  // any service will do
  grpc::ServerBuilder builder;
  builder.RegisterService(&unimplemented);
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  ASSERT_GT(port, 0);
  absl::StatusOr<std::shared_ptr<grpc::Channel>> ready =
      DialSettled("127.0.0.1:" + std::to_string(port), 1, minutes(1));
  ASSERT_TRUE(ready.ok()) << ready.status();
  EXPECT_EQ((*ready)->GetState(false), GRPC_CHANNEL_READY);

  // A port that was bound and closed again: refused.
  int closed_port = 0;
  {
    CountingListener gone;
    closed_port = std::stoi(gone.address().substr(gone.address().rfind(':') + 1));
  }
  absl::StatusOr<std::shared_ptr<grpc::Channel>> refused =
      DialSettled("127.0.0.1:" + std::to_string(closed_port), 2, minutes(1));
  ASSERT_TRUE(refused.ok()) << refused.status();
  EXPECT_EQ((*refused)->GetState(false), GRPC_CHANNEL_TRANSIENT_FAILURE);

  CountingListener silent;  // TCP only: the HTTP/2 handshake never completes
  absl::StatusOr<std::shared_ptr<grpc::Channel>> pending =
      DialSettled(silent.address(), 3, std::chrono::milliseconds(50));
  ASSERT_TRUE(pending.ok()) << pending.status();
  EXPECT_EQ((*pending)->GetState(false), GRPC_CHANNEL_CONNECTING);
  server->Shutdown();
}

// A pool over a recording dialer and a hand-moved clock.
class ConnPoolTest : public ::testing::Test {
 protected:
  ConnPoolTest() {
    options_.now = [this] { return now_; };
    options_.dial = [this](const std::string& address,
                           std::uint64_t serial) -> absl::StatusOr<std::shared_ptr<grpc::Channel>> {
      if (fail_dials_ > 0) {
        --fail_dials_;
        return absl::UnavailableError("dial refused");
      }
      serials_.push_back(serial);
      absl::StatusOr<std::shared_ptr<grpc::Channel>> channel = DialInsecure(address, serial);
      if (channel.ok()) dialed_.push_back(*channel);
      return channel;
    };
  }

  // True once no one holds the i-th dialled connection any more.
  bool Closed(std::size_t i) const { return dialed_.at(i).expired(); }

  Clock::time_point now_ = Clock::now();
  int fail_dials_ = 0;
  std::vector<std::uint64_t> serials_;
  std::vector<std::weak_ptr<grpc::Channel>> dialed_;
  PoolOptions options_;
  const std::string address_ = "127.0.0.1:1";  // nothing listens; dials never block
};

TEST_F(ConnPoolTest, EveryConnectionGetsItsOwnSerial) {
  ConnPools pools(options_);
  ASSERT_TRUE(pools.GetConn(address_).ok());
  ASSERT_EQ(serials_.size(), 20u);
  std::vector<std::uint64_t> sorted = serials_;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

TEST_F(ConnPoolTest, ConnectionIdleLongerThanTimeoutIsReplacedOnTake) {
  ConnPools pools(options_);
  absl::StatusOr<PooledConn> conn = pools.GetConn(address_);
  ASSERT_TRUE(conn.ok());
  const grpc::Channel* used = conn->channel().get();
  ASSERT_TRUE(conn->Close().ok());

  now_ += seconds(60);  // exactly the idle time-out: still reused
  conn = pools.GetConn(address_);
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(conn->channel().get(), used);
  EXPECT_EQ(dialed_.size(), 20u);
  ASSERT_TRUE(conn->Close().ok());

  now_ += seconds(61);
  conn = pools.GetConn(address_);
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(dialed_.size(), 21u);  // a fresh dial
  EXPECT_EQ(conn->channel(), dialed_.back().lock());
  // The idle one was closed: nobody holds it any more.
  std::size_t closed = 0;
  for (std::size_t i = 0; i < 20; ++i) closed += Closed(i) ? 1 : 0;
  EXPECT_EQ(closed, 1u);
}

TEST_F(ConnPoolTest, AgedConnectionIsClosedOnReturnAndReplacedOnNextTake) {
  ConnPools pools(options_);
  absl::StatusOr<PooledConn> conn = pools.GetConn(address_);
  ASSERT_TRUE(conn.ok());
  std::weak_ptr<grpc::Channel> aged = conn->channel();
  ConnPool& pool = *pools.Find(address_);
  EXPECT_EQ(pool.OpenConnections(), 19u);

  // Kept busy past its maximum age (returns within the idle time-out in between).
  for (int i = 0; i < 61; ++i) {  // 61 returns, the last at an age of 3599 s
    now_ += minutes(1) - seconds(1);
    ASSERT_TRUE(conn->Close().ok());
    conn = pools.GetConn(address_);
    ASSERT_TRUE(conn.ok());
    ASSERT_EQ(conn->channel(), aged.lock()) << "round " << i;
  }
  now_ += seconds(2);  // 3601 s old
  ASSERT_TRUE(conn->Close().ok());
  EXPECT_TRUE(aged.expired()) << "an hour-old connection must be closed on return";
  EXPECT_EQ(pool.FreeSlots(), 40u);
  EXPECT_EQ(pool.OpenConnections(), 19u);

  // Its slot is empty now and is the one taken next: a fresh dial.
  const std::size_t before = dialed_.size();
  conn = pools.GetConn(address_);
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(dialed_.size(), before + 1);
}

TEST_F(ConnPoolTest, SecondReturnFailsAndChangesNothing) {
  ConnPools pools(options_);
  absl::StatusOr<PooledConn> conn = pools.GetConn(address_);
  ASSERT_TRUE(conn.ok());
  ConnPool& pool = *pools.Find(address_);
  ASSERT_TRUE(conn->Close().ok());
  EXPECT_EQ(pool.FreeSlots(), 40u);
  const absl::Status second = conn->Close();
  EXPECT_EQ(second.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(second.message(), "grpc pool: connection already returned");
  EXPECT_EQ(pool.FreeSlots(), 40u);
  EXPECT_EQ(pool.OpenConnections(), 20u);
}

TEST_F(ConnPoolTest, HandleReturnsItsConnectionWhenDestroyed) {
  ConnPools pools(options_);
  {
    absl::StatusOr<PooledConn> conn = pools.GetConn(address_);
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(pools.Find(address_)->FreeSlots(), 39u);
  }
  EXPECT_EQ(pools.Find(address_)->FreeSlots(), 40u);
}

TEST_F(ConnPoolTest, DialErrorAtCreationStoresNoPoolAndNextCallRetries) {
  fail_dials_ = 1;
  ConnPools pools(options_);
  absl::StatusOr<PooledConn> conn = pools.GetConn(address_);
  EXPECT_EQ(conn.status().message(), "dial refused");
  EXPECT_EQ(pools.Find(address_), nullptr);
  conn = pools.GetConn(address_);
  ASSERT_TRUE(conn.ok()) << conn.status();
  EXPECT_NE(pools.Find(address_), nullptr);
}

TEST_F(ConnPoolTest, DialErrorAtTakeKeepsTheEmptySlot) {
  options_.initial = 0;
  options_.capacity = 2;
  ConnPools pools(options_);
  fail_dials_ = 1;
  absl::StatusOr<PooledConn> conn = pools.GetConn(address_);
  EXPECT_EQ(conn.status().message(), "dial refused");
  ConnPool& pool = *pools.Find(address_);
  EXPECT_EQ(pool.FreeSlots(), 2u);
  conn = pools.GetConn(address_);
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(dialed_.size(), 1u);
}

TEST_F(ConnPoolTest, TakeWaitsForAFreeSlotUntilItsDeadline) {
  options_.initial = 1;
  options_.capacity = 1;
  ConnPools pools(options_);
  absl::StatusOr<PooledConn> held = pools.GetConn(address_);
  ASSERT_TRUE(held.ok());
  const absl::StatusOr<PooledConn> late =
      pools.GetConn(address_, Clock::now() + std::chrono::milliseconds(50));
  EXPECT_EQ(late.status().code(), absl::StatusCode::kDeadlineExceeded);

  // A waiting take gets the connection as soon as it is returned.
  std::thread returner([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(held->Close().ok());
  });
  absl::StatusOr<PooledConn> waited = pools.GetConn(address_, Clock::now() + seconds(5));
  returner.join();
  ASSERT_TRUE(waited.ok()) << waited.status();
  EXPECT_EQ(dialed_.size(), 1u);
}

}  // namespace
}  // namespace omra::master
