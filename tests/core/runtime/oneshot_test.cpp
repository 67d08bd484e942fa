/*
 * Checks a channel that carries a single value from one sender to one receiver. Sending uses up
 * the sender, and a sender dropped without sending closes the channel. A receive can also end at
 * its deadline or on a stop request, and a timeout leaves the receiver usable.
 */
#include "core/runtime/oneshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/runtime/manual_clock.hpp"

namespace ombrel::core {
namespace {

using namespace std::chrono_literals;

TEST(OneShot, DeliversTheValueOnce) {
  auto [tx, rx] = make_oneshot<std::string>();
  EXPECT_EQ(rx.try_receive().error(), ReceiveError::Empty);
  EXPECT_TRUE(std::move(tx).send("token"));
  EXPECT_EQ(rx.try_receive().value(), "token");
  // Closed rather than Empty, since the sender is used up and no second value can come.
  EXPECT_EQ(rx.try_receive().error(), ReceiveError::Closed);
}

TEST(OneShot, ReceiverLearnsTheSenderWasDropped) {
  ManualClock clock;
  auto [tx, rx] = make_oneshot<int>();
  std::atomic<int> error{-1};
  std::jthread waiter([&, rx = &rx] { error = static_cast<int>(rx->receive_for(clock, 5s).error()); });
  // Dropping the sender before the receiver parks would not test that the drop wakes a waiting
  // thread.
  ASSERT_TRUE(clock.wait_for_parked(1));
  { auto gone = std::move(tx); }
  waiter.join();
  EXPECT_EQ(error, static_cast<int>(ReceiveError::Closed));
}

TEST(OneShot, TimedOutReceiveCanWaitAgainForALateAnswer) {
  ManualClock clock;
  auto [tx, rx] = make_oneshot<int>();
  std::atomic<int> outcome{-1};
  std::jthread waiter([&, rx = &rx] { outcome = rx->receive_for(clock, 5s).has_value() ? 1 : 0; });
  ASSERT_TRUE(clock.wait_for_parked(1));
  clock.advance(5s);
  waiter.join();
  EXPECT_EQ(outcome, 0);

  // The answer arrives late and is still there for the next receive.
  std::jthread late_sender([tx = std::move(tx)]() mutable { std::move(tx).send(9); });
  // This receive has no deadline, so it works whether the late sender runs before or after it.
  EXPECT_EQ(rx.receive().value(), 9);
}

TEST(OneShot, SendFailsWhenTheReceiverIsGone) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  // The value has nowhere to go, so the send reports false.
  EXPECT_FALSE(std::move(tx).send(1));
}

TEST(OneShot, StopRequestEndsTheWait) {
  ManualClock clock;
  auto [tx, rx] = make_oneshot<int>();
  std::atomic<int> error{-1};
  std::jthread waiter([&, rx = &rx](std::stop_token stop) {
    error = static_cast<int>(rx->receive_for(clock, 1h, stop).error());
  });
  ASSERT_TRUE(clock.wait_for_parked(1));
  waiter.request_stop();
  waiter.join();
  EXPECT_EQ(error, static_cast<int>(ReceiveError::Stopped));
}

}  // namespace
}  // namespace ombrel::core
