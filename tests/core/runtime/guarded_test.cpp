/*
 * Checks a value that is reached only through its lock, either with a guard object or inside a
 * function passed to with(). The lock lasts until its guard is released or destroyed, and moving
 * the guard hands it on. Timed attempts wait on the manual clock and end with the lock, at the
 * deadline or on a stop request.
 */
#include "core/runtime/guarded.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/manual_clock.hpp"
#include "support/wait.hpp"

namespace ombrel::core {
namespace {

using namespace std::chrono_literals;

TEST(Guarded, SerialisesWritersAcrossThreadsThroughGuardsAndSections) {
  Guarded<long> counter(0);
  std::vector<std::jthread> threads;
  // Even threads use guards and odd ones use with(). If the two did not exclude each other, the
  // separate read and write would lose additions.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) {
          auto guard = counter.lock();
          *guard = *guard + 1;
        } else {
          counter.with([](long& value) { value = value + 1; });
        }
      }
    });
  }
  // Joins all threads before the total of 16000 is read.
  threads.clear();
  EXPECT_EQ(counter.with([](const long& value) { return value; }), 8 * 2000);
}

TEST(Guarded, TryLockFailsWhileHeldAndSucceedsAfterRelease) {
  Guarded<std::string> text("a");
  auto guard = text.lock();
  EXPECT_FALSE(text.try_lock().has_value());
  guard->append("b");
  guard.release();
  auto again = text.try_lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, "ab");
}

TEST(Guarded, MovedGuardKeepsTheLockUntilItsEnd) {
  Guarded<int> value(1);
  std::optional<Guarded<int>::Guard> kept;
  {
    auto guard = value.lock();
    // The inner guard is now empty, so the end of its block must not unlock the value.
    kept.emplace(std::move(guard));
  }
  EXPECT_FALSE(value.try_lock().has_value());
  kept.reset();
  EXPECT_TRUE(value.try_lock().has_value());
}

TEST(Guarded, TimedLockGivesUpAtTheDeadlineOfTheClock) {
  ManualClock clock;
  Guarded<int> value(7);
  auto held = value.lock();

  std::atomic<int> outcome{-1};
  std::jthread waiter([&] { outcome = value.try_lock_for(clock, 2s).has_value() ? 1 : 0; });
  ASSERT_TRUE(clock.wait_for_parked(1));
  clock.advance(1999ms);
  // Still -1, so the waiter has not given up 1 ms before its deadline.
  EXPECT_EQ(outcome, -1);
  clock.advance(1ms);
  waiter.join();
  EXPECT_EQ(outcome, 0);
}

TEST(Guarded, TimedLockGetsTheLockWhenReleasedBeforeTheDeadline) {
  ManualClock clock;
  Guarded<int> value(7);
  auto held = value.lock();

  std::atomic<int> seen{-1};
  std::jthread waiter([&] {
    // The first star opens the optional, the second reaches the value through the guard.
    if (auto guard = value.try_lock_for(clock, 2s)) seen = **guard;
  });
  ASSERT_TRUE(clock.wait_for_parked(1));
  *held = 8;
  // The write comes before the release, so the waiter sees 8 once it gets the lock.
  held.release();
  waiter.join();
  EXPECT_EQ(seen, 8);
}

TEST(Guarded, TimedLockEndsOnStopRequest) {
  ManualClock clock;
  Guarded<int> value(0);
  auto held = value.lock();
  std::atomic<int> outcome{-1};
  std::jthread waiter(
      [&](std::stop_token stop) { outcome = value.try_lock_for(clock, 1h, stop).has_value() ? 1 : 0; });
  ASSERT_TRUE(clock.wait_for_parked(1));
  waiter.request_stop();
  waiter.join();
  EXPECT_EQ(outcome, 0);
}

}  // namespace
}  // namespace ombrel::core
