#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
