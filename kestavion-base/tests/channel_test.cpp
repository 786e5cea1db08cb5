/*
 * Checks the order, closing, time-out and hook behaviour of the channel, and how the broadcast
 * treats late, slow and last receivers. Channel tests pass values from sender to receiver and end
 * one side by moving or closing it. Broadcast tests look at a result's value, lag count and closed
 * flag separately.
 */
#include "kestavion_base/broadcast.hpp"
#include "kestavion_base/channel.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using kestavion_base::Broadcast;
using kestavion_base::make_channel;

TEST(Channel, DeliversInOrderFromManyProducersAndClosesWhenSendersGone) {
  auto [tx, rx] = make_channel<int>();
  std::vector<std::thread> producers;
  // Producer p sends p * 1000 to p * 1000 + 999, so 2005 is value 5 of producer 2. Each thread
  // holds its own copy of the sender.
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([tx = tx, p] {
      for (int i = 0; i < 1000; ++i) tx.send(p * 1000 + i);
    });
  { auto drop = std::move(tx); }
  for (auto& t : producers) t.join();
  std::vector<int> last(4, -1);
  int count = 0;
  // Ends only because every sender is gone by now; with the original tx still held, recv would
  // wait forever after the last value.
  while (auto v = rx.recv()) {
    const int p = *v / 1000;
    EXPECT_GT(*v % 1000, last[p]);  // per-producer order
    last[p] = *v % 1000;
    ++count;
  }
  EXPECT_EQ(count, 4000);
  EXPECT_TRUE(rx.is_finished());
}

TEST(Channel, SendFailsAfterReceiverDropsOrCloses) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_TRUE(tx.send(1));
  rx.close();
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(rx.try_recv(), 1);  // queued values survive the close
  EXPECT_EQ(rx.try_recv(), std::nullopt);

  auto [tx2, rx2] = make_channel<int>();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(3));
  EXPECT_TRUE(tx2.is_closed());
}

TEST(Channel, RecvForTimesOutWhileSendersLive) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.recv_for(10ms), std::nullopt);
  // An empty result from recv_for can also mean a time-out; is_finished tells the two apart.
  EXPECT_FALSE(rx.is_finished());
  std::thread t([tx = tx] {
    std::this_thread::sleep_for(5ms);
    tx.send(7);
  });
  EXPECT_EQ(rx.recv_for(2s), 7);
  t.join();
}

TEST(Channel, SendHookRunsAfterEachQueuedValueOnly) {
  auto [tx, rx] = make_channel<int>(1);
  std::vector<std::optional<int>> seen_by_hook;
  auto* receiver = &rx;
  rx.set_send_hook([&] { seen_by_hook.push_back(receiver->try_recv()); });  // the value is already there
  // With a capacity of 1, the second send finds room only because the hook has already taken the
  // first value.
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  rx.close();
  EXPECT_FALSE(tx.send(3));  // refused sends do not call it
  EXPECT_EQ(seen_by_hook, (std::vector<std::optional<int>>{1, 2}));
}

TEST(Broadcast, ValueWithoutReceiverIsDropped) {
  Broadcast<int> tx(4);
  EXPECT_EQ(tx.send(1), 0u);
  auto rx = tx.subscribe();
  EXPECT_EQ(tx.send(2), 1u);
  auto r = rx.try_recv();
  ASSERT_TRUE(r.value);
  EXPECT_EQ(*r.value, 2);
  EXPECT_FALSE(rx.try_recv().value);  // nothing more, and not closed
  EXPECT_FALSE(rx.try_recv().closed);
}

TEST(Broadcast, SlowReceiverLearnsHowManyItMissed) {
  Broadcast<int> tx(3);
  auto fast = tx.subscribe();
  auto slow = tx.subscribe();
  for (int i = 0; i < 5; ++i) {
    tx.send(i);
    EXPECT_EQ(*fast.try_recv().value, i);
  }
  auto r = slow.try_recv();
  // Five values went through a capacity of 3, so 0 and 1 are lost. The count arrives alone, before
  // the oldest value still kept.
  EXPECT_EQ(r.lagged, 2u);
  EXPECT_FALSE(r.value);
  for (int want : {2, 3, 4}) EXPECT_EQ(*slow.try_recv().value, want);
}

TEST(Broadcast, ReceiverSeesClosedAfterLastSenderAndDrains) {
  std::optional<Broadcast<int>> tx(std::in_place, 4);
  auto rx = tx->subscribe();
  tx->send(9);
  tx.reset();
  // The queued value comes first; closed is reported once nothing is left to take.
  EXPECT_EQ(*rx.recv().value, 9);
  EXPECT_TRUE(rx.recv().closed);
}
