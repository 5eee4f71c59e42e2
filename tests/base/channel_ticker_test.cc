#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/ticker.h"

namespace omra {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, BoundedQueueKeepsOrderAndBlocksWhenFull) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full: nothing is dropped, the sender is refused
  std::atomic<bool> sent{false};
  std::thread producer([&] {
    ch.Send(3);
    sent = true;
  });
  EXPECT_EQ(ch.Receive(), 1);
  producer.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), 3);
  EXPECT_EQ(ch.ReceiveFor(10ms), std::nullopt);
}

TEST(ChannelTest, RendezvousSendReturnsOnlyOnceTaken) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // no receiver waiting
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned);
  EXPECT_EQ(ch.Receive(), 7);
  sender.join();
  EXPECT_TRUE(returned);
}

TEST(ChannelTest, CloseDeliversPendingValuesThenEnds) {
  Channel<int> ch(4);
  ch.Send(1);
  ch.Close();
  EXPECT_FALSE(ch.Send(2));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

// A batch goes in whole when there is room, with one wake-up; a batch larger
// than the room goes in as room is made, in order; Close ends it and the
// count says how much was queued.
TEST(ChannelTest, SendAllQueuesABatchInOrderAsRoomIsMade) {
  Channel<int> ch(3);
  int watched = 0;
  ch.Watch([&] { ++watched; }, 2);
  EXPECT_EQ(ch.SendAll({1, 2}), 2u);
  EXPECT_EQ(watched, 1);  // one arming, one call for the whole batch
  std::vector<int> got;
  std::thread consumer([&] {
    while (got.size() < 7) {
      if (auto v = ch.ReceiveFor(5s)) got.push_back(*v);
    }
  });
  EXPECT_EQ(ch.SendAll({3, 4, 5, 6, 7}), 5u);  // more than the channel holds
  consumer.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));

  // From a producer's own vector: moved out, the vector left empty with its
  // capacity for the next batch.
  std::vector<int> batch = {8, 9, 10};
  const std::size_t capacity = batch.capacity();
  EXPECT_EQ(ch.SendAll(&batch), 3u);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.capacity(), capacity);
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    ch.Close();
  });
  batch = {11, 12};
  EXPECT_EQ(ch.SendAll(&batch), 0u);  // full until closed; what was not queued is dropped
  EXPECT_TRUE(batch.empty());
  closer.join();
  EXPECT_EQ(ch.Receive(), 8);

  Channel<int> rendezvous(0);
  std::thread taker([&] {
    EXPECT_EQ(rendezvous.Receive(), 1);
    EXPECT_EQ(rendezvous.Receive(), 2);
  });
  EXPECT_EQ(rendezvous.SendAll({1, 2}), 2u);
  taker.join();
}

// The watcher is what lets one task serve many channels: it must hear of a
// channel reaching its threshold (a full one always) and of Close, once per
// arming, and ReceiveAvailable must hand over everything held in order.
TEST(ChannelTest, WatcherHearsThresholdFullAndCloseOncePerArming) {
  Channel<int> ch(4);
  int calls = 0;
  ch.Watch([&] { ++calls; }, 2);
  ch.Send(1);
  EXPECT_EQ(calls, 0);
  ch.Send(2);
  EXPECT_EQ(calls, 1);
  ch.Send(3);
  EXPECT_EQ(calls, 1) << "called again before it was re-armed";
  std::vector<int> got;
  EXPECT_EQ(ch.ReceiveAvailable(got, 2), 2u);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_EQ(calls, 1) << "one value left is below the threshold";
  // A threshold above the capacity still fires when the channel is full.
  ch.SetWatchThreshold(100);
  for (int i = 4; i <= 6; ++i) ch.Send(i);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(ch.ReceiveAvailable(got, 100), 4u);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  // Re-arming for a count already held calls at once.
  ch.Send(7);
  ch.SetWatchThreshold(1);
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(ch.Drained());
  ch.Close();
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(ch.ReceiveAvailable(got, 100), 1u);
  EXPECT_TRUE(ch.Drained());
  // A producer blocked on a full channel is released by ReceiveAvailable.
  Channel<int> full(1);
  full.Send(0);
  std::thread producer([&] { full.Send(1); });
  std::this_thread::sleep_for(10ms);
  std::vector<int> drained;
  while (drained.size() < 2) full.ReceiveAvailable(drained, 10);
  producer.join();
  EXPECT_EQ(drained, (std::vector<int>{0, 1}));
}

TEST(TickerTest, MissedTicksCollapseIntoOne) {
  Ticker t(5ms);
  std::this_thread::sleep_for(40ms);  // several periods pass unobserved
  EXPECT_TRUE(t.WaitUntil(Ticker::Clock::now()));  // one remembered tick is ready
  EXPECT_FALSE(t.WaitUntil(Ticker::Clock::now()));  // but only one
  EXPECT_TRUE(t.WaitUntil(Ticker::Clock::now() + 1s));
}

TEST(TickerTest, ResetForgetsPendingTickAndStopWakesWaiter) {
  Ticker t(5ms);
  std::this_thread::sleep_for(10ms);
  t.Reset(1h);
  EXPECT_FALSE(t.WaitUntil(Ticker::Clock::now() + 10ms));
  std::thread stopper([&] {
    std::this_thread::sleep_for(10ms);
    t.Stop();
  });
  EXPECT_FALSE(t.Wait());
  stopper.join();
}

}  // namespace
}  // namespace omra
