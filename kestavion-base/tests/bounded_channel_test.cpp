// Channels with a capacity: a sender waits for room.
#include "kestavion_base/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>


using namespace std::chrono_literals;

TEST(BoundedChannelTest, SendWaitsForRoomAndKeepsOrder) {
  auto [tx, rx] = kestavion_base::make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  auto second = std::async(std::launch::async, [&tx] { return tx.send(2); });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);  // blocked while full
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_TRUE(second.get());
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(BoundedChannelTest, ClosesFromEitherSide) {
  {
    auto [tx, rx] = kestavion_base::make_channel<int>(1);
    auto waiting = std::async(std::launch::async, [&rx] { return rx.recv(); });
    tx = {};  // the last sender goes
    EXPECT_EQ(waiting.get(), std::nullopt);
  }
  {
    auto [tx, rx] = kestavion_base::make_channel<int>(1);
    ASSERT_TRUE(tx.send(1));
    auto blocked = std::async(std::launch::async, [&tx] { return tx.send(2); });
    { auto gone = std::move(rx); }  // the receiver goes while a sender waits
    EXPECT_FALSE(blocked.get());
    EXPECT_FALSE(tx.send(3));
  }
}
