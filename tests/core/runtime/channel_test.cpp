/*
 * Checks a bounded channel between threads: its capacity, how blocked ends wake up, and what
 * becomes of queued values when an end closes or goes away. Full and empty states are probed
 * without timing, by sending with an already stopped token or by try_receive. The blocking tests
 * park one end on a second thread, act on the other end and then join, so a missed wake-up shows
 * as a hang and not as a failed expectation.
 */
#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace vm {
namespace {

using namespace std::chrono_literals;

// A token whose stop is already requested: a wait with it returns at once, so a send with it
// succeeds exactly when the queue has room, without any timing.
std::stop_token stopped_token() {
  std::stop_source source;
  source.request_stop();
  // The token shares ownership of the stop state, so it still reports the request after the source
  // is destroyed here.
  return source.get_token();
}

// Gives a thread that is about to block a moment to get there. The tests pass either way;
// the pause only makes the blocked path the one that is exercised.
void let_it_block() { std::this_thread::sleep_for(20ms); }

TEST(Channel, HoldsExactlyItsCapacity) {
  for (std::size_t capacity : {1u, 3u, 16u}) {
    auto [tx, rx] = Channel<int>(capacity);
    for (std::size_t i = 0; i < capacity; ++i) EXPECT_TRUE(tx.send(static_cast<int>(i), stopped_token()));
    EXPECT_FALSE(tx.send(-1, stopped_token())) << "capacity " << capacity;
    // Taking one value frees exactly one slot: the next send succeeds and the one after it fails
    // again.
    EXPECT_EQ(rx.receive(), 0);
    EXPECT_TRUE(tx.send(99, stopped_token()));
    EXPECT_FALSE(tx.send(-1, stopped_token()));
    for (std::size_t i = 1; i < capacity; ++i) EXPECT_EQ(rx.receive(), static_cast<int>(i));
    EXPECT_EQ(rx.receive(), 99);
    EXPECT_FALSE(rx.try_receive().has_value());
  }
}

TEST(Channel, ZeroCapacityHoldsOne) {
  // A capacity of 0 is treated as 1, not as a hand-over that needs a waiting receiver.
  auto [tx, rx] = Channel<int>(0);
  EXPECT_TRUE(tx.send(1, stopped_token()));
  EXPECT_FALSE(tx.send(2, stopped_token()));
}

TEST(Channel, BlockedSenderResumesWhenReceiverTakesOne) {
  auto [tx, rx] = Channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::atomic<bool> sent{false};
  // The sender moves into the thread, while the flag is captured by reference and must outlive the
  // join below.
  std::thread producer([&, tx = std::move(tx)]() mutable {
    EXPECT_TRUE(tx.send(2));
    sent = true;
  });
  let_it_block();
  EXPECT_EQ(rx.receive(), 1);
  EXPECT_EQ(rx.receive(), 2);
  // The flag is set after send returns, which may be later than the arrival of the 2, so it can be
  // read only after the join.
  producer.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, CloseWakesBlockedSenderAndKeepsQueuedValues) {
  auto [tx, rx] = Channel<int>(2);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  // The thread gets a copy of the sender, because the test goes on using its own after the close.
  std::thread producer([tx = tx]() mutable { EXPECT_FALSE(tx.send(3)); });
  let_it_block();
  rx.close();
  producer.join();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(4, stopped_token()));
  // Closing refuses new values but keeps the queued ones; the empty result comes only after both
  // are taken.
  EXPECT_EQ(rx.receive(), 1);
  EXPECT_EQ(rx.receive(), 2);
  EXPECT_EQ(rx.receive(), std::nullopt);
}

TEST(Channel, SenderCloseWakesBlockedReceiver) {
  auto [tx, rx] = Channel<int>(4);
  Sender<int> other = tx;
  std::thread consumer([rx = std::move(rx)]() mutable { EXPECT_EQ(rx.receive(), std::nullopt); });
  let_it_block();
  // Closing one copy closes the channel for all of them: the receiver wakes although tx still
  // exists, and tx can no longer send.
  other.close();
  consumer.join();
  EXPECT_FALSE(tx.send(1, stopped_token()));
}

TEST(Channel, DroppedReceiverFailsBlockedSenderAndFreesQueuedValues) {
  auto [tx, rx] = Channel<std::shared_ptr<int>>(1);
  auto first = std::make_shared<int>(1);
  std::weak_ptr<int> watch = first;
  // Ownership moves into the queue, so from here on the weak pointer shows whether the channel
  // still holds the value.
  ASSERT_TRUE(tx.send(std::move(first)));
  auto blocked = std::make_shared<int>(2);
  std::weak_ptr<int> watch_blocked = blocked;
  std::thread producer([&, tx = std::move(tx)]() mutable {
    EXPECT_FALSE(tx.send(std::move(blocked)));
    EXPECT_TRUE(tx.is_closed());
  });
  let_it_block();
  { auto gone = std::move(rx); }
  producer.join();
  // No local owner is left for either value, so anything kept by the channel or by the refused
  // send would show here.
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(watch_blocked.expired());
}

TEST(Channel, ReceiverDrainsThenEndsWhenEverySenderIsGone) {
  auto [tx, rx] = Channel<int>(8);
  {
    Sender<int> a = tx;
    // Moving does not add a sender: after this line a and b are the only live ones, and both leave
    // at the end of the block.
    Sender<int> b = std::move(tx);
    ASSERT_TRUE(a.send(1));
    ASSERT_TRUE(b.send(2));
  }
  EXPECT_EQ(rx.receive(), 1);
  EXPECT_EQ(rx.receive(), 2);
  EXPECT_EQ(rx.receive(), std::nullopt);
}

TEST(Channel, LastSenderLeavingWakesBlockedReceiver) {
  auto [tx, rx] = Channel<int>(8);
  std::thread consumer([rx = std::move(rx)]() mutable { EXPECT_EQ(rx.receive(), std::nullopt); });
  let_it_block();
  // The closure owns the last sender, so it is gone once this thread has ended, and the receiver
  // must wake without any close().
  std::thread([tx = std::move(tx)] {}).join();
  consumer.join();
}

TEST(Channel, StopEndsBlockedWaitsAtOnce) {
  auto [tx, rx] = Channel<int>(1);
  std::stop_source stop_receive;
  std::thread consumer([&] { EXPECT_EQ(rx.receive(stop_receive.get_token()), std::nullopt); });
  let_it_block();
  // The sender is still alive and the channel open, so only the stop can end this wait.
  stop_receive.request_stop();
  consumer.join();

  ASSERT_TRUE(tx.send(1));
  std::stop_source stop_send;
  std::thread producer([&] { EXPECT_FALSE(tx.send(2, stop_send.get_token())); });
  let_it_block();
  stop_send.request_stop();
  producer.join();
  // The cancelled value was not queued.
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST(Channel, ManyProducersDeliverEverythingInPerProducerOrder) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 5000;
  // A capacity of 4 against 40000 values keeps the producers running into a full queue.
  auto [tx, rx] = Channel<std::pair<int, int>>(4);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([p, tx = tx]() mutable {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.send({p, i}));
    });
  { auto drop = std::move(tx); }
  // The index expected next from each producer, starting at 0. Values of different producers may
  // interleave, but a lost, repeated or reordered one breaks the sequence of its own producer.
  std::map<int, int> next;
  int total = 0;
  // Ends when every sender is gone. The test's own sender has to be dropped first, or this loop
  // would wait forever after the last value.
  while (auto item = rx.receive()) {
    auto [p, i] = *item;
    ASSERT_EQ(i, next[p]) << "producer " << p;
    next[p] = i + 1;
    ++total;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(total, kProducers * kPerProducer);
}

TEST(Channel, DefaultEndsAreClosed) {
  // Default-built ends belong to no channel, so even calls without a stop token must return at
  // once instead of blocking.
  Sender<int> tx;
  Receiver<int> rx;
  EXPECT_FALSE(tx.send(1));
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(rx.receive(), std::nullopt);
}

}  // namespace
}  // namespace vm
