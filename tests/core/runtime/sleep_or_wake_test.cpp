#include "core/runtime/sleep_or_wake.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/runtime/manual_clock.hpp"

namespace ombrel::core {
namespace {

using namespace std::chrono_literals;

TEST(SleepOrWake, LetsTheSignalEndTheWaitAndAWakeUpTheTimerBeatStays) {
  ManualClock clock;
  WakeSignal signal;
  const TimerWins never = [] { return false; };
  const TimerWins always = [] { return true; };

  signal.notify();
  signal.notify();  // one stored wake-up, however often given
  EXPECT_TRUE(sleep_or_wake(clock, 1s, signal, never));
  EXPECT_FALSE(signal.try_take());

  std::jthread sleeper([&] { EXPECT_FALSE(sleep_or_wake(clock, 1s, signal, never)); });
  ASSERT_TRUE(clock.wait_for_parked(1));
  clock.advance(1s);
  sleeper.join();

  // Both ready at once: the coin decides; a wake-up the timer beat is kept for the next wait.
  signal.notify();
  EXPECT_FALSE(sleep_or_wake(clock, 0s, signal, always));
  EXPECT_TRUE(sleep_or_wake(clock, 0s, signal, never));

  std::jthread woken([&] { EXPECT_TRUE(sleep_or_wake(clock, 1s, signal, always)); });
  ASSERT_TRUE(clock.wait_for_parked(1));
  signal.notify();
  woken.join();
}

}  // namespace
}  // namespace ombrel::core
