/*
 * Checks a queue with copyable senders and one receiver, first without a limit, then with a weight
 * limit. The receiver drains what was queued before it reads Closed, while a send returns false
 * once the receiving end is closed or gone. Timed waits run on a ManualClock, and each such test
 * waits for the thread to park before it sends, closes, stops or advances, so the event meets a
 * receiver that is already waiting. The bounded tests use the count of waiting senders for the
 * same purpose.
 */
#include "core/runtime/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/manual_clock.hpp"
#include "support/wait.hpp"

namespace ombrel::core {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndClosesWhenEverySenderIsGone) {
  auto [tx, rx] = make_channel<std::string>();
  {
    // This copy ends with the block, so the Empty result further down shows that tx alone keeps
    // the channel open.
    Sender<std::string> second = tx;
    EXPECT_TRUE(tx.send("a"));
    EXPECT_TRUE(second.send("b"));
  }
  EXPECT_EQ(rx.try_receive().value(), "a");
  EXPECT_EQ(rx.try_receive().value(), "b");
  EXPECT_EQ(rx.try_receive().error(), ReceiveError::Empty) << "one sender is still alive";
  EXPECT_TRUE(tx.send("c"));
  EXPECT_TRUE(tx.send("d"));
  { auto gone = std::move(tx); }
  // Values sent before the last sender went are still delivered, then the channel reads as closed.
  EXPECT_EQ(rx.receive().value(), "c");
  EXPECT_EQ(rx.receive().value(), "d");
  EXPECT_EQ(rx.receive().error(), ReceiveError::Closed);
  EXPECT_EQ(rx.try_receive().error(), ReceiveError::Closed);
}

TEST(Channel, CloseRefusesNewValuesButDrainsQueuedOnes) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_TRUE(tx.send(1));
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(rx.receive().value(), 1);
  EXPECT_EQ(rx.receive().error(), ReceiveError::Closed);
}

TEST(Channel, SendsFailOnceTheReceiverIsDroppedAndQueuedValuesAreReleased) {
  auto value = std::make_shared<int>(5);
  auto [tx, rx] = make_channel<std::shared_ptr<int>>();
  // The queued copy raises the use count to 2; the count of 1 below shows that dropping the
  // receiver released it.
  EXPECT_TRUE(tx.send(value));
  { auto gone = std::move(rx); }
  EXPECT_EQ(value.use_count(), 1);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(value));
}

TEST(Channel, ReceiveWaitsForAValueOrTheDeadline) {
  ManualClock clock;
  auto [tx, rx] = make_channel<int>();

  std::atomic<int> got{-1};
  // The capture holds a pointer, so the thread reads from the test's own receiver. A result of -2
  // would mean an error, -1 that the thread never stored one.
  std::jthread reader([&, rx = &rx] {
    auto first = rx->receive_for(clock, 5s);
    got = first ? *first : -2;
  });
  ASSERT_TRUE(clock.wait_for_parked(1));
  tx.send(42);
  reader.join();
  EXPECT_EQ(got, 42);

  std::atomic<int> error{-1};
  std::jthread late([&, rx = &rx] { error = static_cast<int>(rx->receive_for(clock, 5s).error()); });
  ASSERT_TRUE(clock.wait_for_parked(1));
  clock.advance(5s);
  late.join();
  EXPECT_EQ(error, static_cast<int>(ReceiveError::TimedOut));
}

TEST(Channel, WaitingReceiverSeesCloseAndStop) {
  ManualClock clock;
  auto [tx, rx] = make_channel<int>();
  std::atomic<int> error{-1};
  std::jthread reader([&, rx = &rx] { error = static_cast<int>(rx->receive_for(clock, 1h).error()); });
  ASSERT_TRUE(clock.wait_for_parked(1));
  { auto gone = std::move(tx); }
  reader.join();
  EXPECT_EQ(error, static_cast<int>(ReceiveError::Closed));

  auto [tx2, rx2] = make_channel<int>();
  // The first reader was joined, so `error` can be reused without the two threads mixing their
  // results.
  std::jthread stopped([&, rx = &rx2](std::stop_token stop) {
    error = static_cast<int>(rx->receive_for(clock, 1h, stop).error());
  });
  ASSERT_TRUE(clock.wait_for_parked(1));
  stopped.request_stop();
  stopped.join();
  EXPECT_EQ(error, static_cast<int>(ReceiveError::Stopped));
}

TEST(BoundedChannel, HoldsAtMostItsCapacityAndASendWaitsForRoom) {
  auto [tx, rx] = make_bounded_channel<int>(10);
  // Two values weigh 4 + 4 = 8; a third would make 12, over the limit of 10. The thread sends
  // through its own copy of tx.
  std::jthread sender([&, tx = tx] {
    for (int value = 1; value <= 4; ++value) tx.send(value, 4);
    tx.send(5, 50);  // heavier than the whole capacity: it waits for an empty queue, then goes in
  });
  // The third value would pass the capacity: the sender waits with two queued.
  ASSERT_TRUE(ombrel::testing::eventually([&] { return rx.load().waiting_senders == 1; }));
  EXPECT_EQ(rx.load().values, 2U);
  EXPECT_EQ(rx.load().weight, 8U);
  std::vector<int> received;
  for (int i = 0; i < 5; ++i) {
    received.push_back(*rx.receive());
    const auto load = rx.load();
    // Only the value of weight 50 may exceed the limit, and then it must be alone in the queue.
    EXPECT_TRUE(load.weight <= 10 || load.values == 1) << load.weight;
  }
  sender.join();
  EXPECT_EQ(received, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(rx.load().weight, 0U);
}

TEST(BoundedChannel, AWaitingSendEndsWhenTheReceiverGoesClosesOrTheStopComes) {
  enum class End { Close, DropReceiver, Stop };
  for (const End end : {End::Close, End::DropReceiver, End::Stop}) {
    auto [tx, rx] = make_bounded_channel<int>(1);
    // Fills the whole capacity of 1, so the next send has to wait until one of the three endings
    // reaches it.
    ASSERT_TRUE(tx.send(1, 1));
    std::atomic<int> result{-1};
    std::jthread sender([&, tx = tx](std::stop_token stop) { result = tx.send(2, 1, stop) ? 1 : 0; });
    ASSERT_TRUE(ombrel::testing::eventually([&] { return rx.load().waiting_senders == 1; }));
    if (end == End::Close) rx.close();
    if (end == End::DropReceiver) {
      auto gone = std::move(rx);
    }
    if (end == End::Stop) sender.request_stop();
    sender.join();
    EXPECT_EQ(result, 0) << static_cast<int>(end);
  }
}

TEST(Channel, ManyProducersLoseNothing) {
  auto [tx, rx] = make_channel<int>();
  constexpr int kProducers = 4;
  constexpr int kEach = 1000;
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([tx = tx, p] {
        for (int i = 0; i < kEach; ++i) tx.send(p * kEach + i);
      });
    }
    // The end of the block joins the producers. With their copies and tx gone, all 4000 values are
    // queued and the loop below is sure to end on Closed.
    auto gone = std::move(tx);
  }
  std::vector<int> seen(kProducers * kEach, 0);
  std::vector<int> last(kProducers, -1);
  for (;;) {
    auto value = rx.receive();
    if (!value) {
      EXPECT_EQ(value.error(), ReceiveError::Closed);
      break;
    }
    // A value encodes its producer and index: 2001 is index 1 of producer 2. `last` starts at -1
    // so that index 0 passes the order check.
    ++seen[*value];
    // Each producer's values keep their order.
    EXPECT_GT(*value % kEach, last[*value / kEach]);
    last[*value / kEach] = *value % kEach;
  }
  for (int count : seen) EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace ombrel::core
