/*
 * Checks a signal that stores at most one wake-up, called a permit. A notify with nobody waiting
 * is kept for the next wait or try_take(), and a successful wait uses it up. Waits also end at a
 * deadline on the manual clock or on a stop request, both reported as false.
 */
#include "core/runtime/wake_signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/runtime/manual_clock.hpp"

namespace ombrel::core {
namespace {

using namespace std::chrono_literals;

TEST(WakeSignal, KeepsOnePermitGivenWhileNobodyWaits) {
  ManualClock clock;
  WakeSignal signal;
  signal.notify();
  signal.notify();  // permits do not add up
  // A stored permit is taken even with no time to wait; the same call without one returns false
  // below.
  EXPECT_TRUE(signal.wait_for(clock, 0s));
  EXPECT_FALSE(signal.try_take());
  EXPECT_FALSE(signal.wait_for(clock, 0s));
}

TEST(WakeSignal, WakesAWaiterBeforeItsDeadline) {
  ManualClock clock;
  WakeSignal signal;
  std::atomic<int> outcome{-1};
  std::jthread waiter([&] { outcome = signal.wait_for(clock, 2s) ? 1 : 0; });
  ASSERT_TRUE(clock.wait_for_parked(1));
  signal.notify();
  waiter.join();
  EXPECT_EQ(outcome, 1);
  EXPECT_FALSE(signal.try_take());  // the waiter took the permit
}

TEST(WakeSignal, TimesOutOnTheClock) {
  ManualClock clock;
  WakeSignal signal;
  std::atomic<int> outcome{-1};
  std::jthread waiter([&] { outcome = signal.wait_for(clock, 2s) ? 1 : 0; });
  ASSERT_TRUE(clock.wait_for_parked(1));
  clock.advance(2s);
  waiter.join();
  EXPECT_EQ(outcome, 0);
  // A later notify is kept for the next wait.
  signal.notify();
  EXPECT_TRUE(signal.try_take());
}

TEST(WakeSignal, StopRequestEndsWaitsWithAndWithoutDeadline) {
  ManualClock clock;
  WakeSignal signal;
  std::atomic<int> with_deadline{-1};
  std::atomic<int> without{-1};
  std::jthread a([&](std::stop_token stop) { with_deadline = signal.wait_for(clock, 1h, stop) ? 1 : 0; });
  std::jthread b([&](std::stop_token stop) { without = signal.wait(stop) ? 1 : 0; });
  // Only the first thread parks on the clock, so the count is 1. The other may not be waiting yet,
  // and its stop request must work all the same.
  ASSERT_TRUE(clock.wait_for_parked(1));
  a.request_stop();
  b.request_stop();
  a.join();
  b.join();
  EXPECT_EQ(with_deadline, 0);
  EXPECT_EQ(without, 0);
}

}  // namespace
}  // namespace ombrel::core
