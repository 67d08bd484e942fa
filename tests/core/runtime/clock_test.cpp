/*
 * Checks the manual clock that other tests steer by hand, and the real clock behind the same
 * interface. A sleeper or a monitor wait parks on the manual clock until its deadline is reached,
 * a stop is requested or, for the monitor, its condition holds. Tests wait for the expected number
 * of parked threads before they advance, because a thread that came late would count its delay
 * from the later time.
 */
#include "core/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/runtime/manual_clock.hpp"
#include "core/runtime/monitor.hpp"

namespace ombrel::core {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, MovesOnlyWhenAdvanced) {
  ManualClock clock;
  const MonoTime start = clock.now();
  const WallTime wall_start = clock.wall_now();
  EXPECT_EQ(wall_start, ManualClock::kDefaultWallStart);
  clock.advance(1500ms);
  EXPECT_EQ(clock.now() - start, 1500ms);
  EXPECT_EQ(clock.wall_now() - wall_start, 1500ms);

  // The wall clock can jump back (the person set the time); the monotonic clock never does.
  const BootTime boot_start = clock.boot_now();
  // This replaces the wall time, including the 1500 ms gained above, so the 8 h of sleep below
  // lead from -1 h to +7 h.
  clock.set_wall(wall_start - 1h);
  EXPECT_EQ(clock.wall_now(), wall_start - 1h);
  EXPECT_EQ(clock.now() - start, 1500ms);
  EXPECT_EQ(clock.boot_now(), boot_start);

  // Asleep, the wall and boot-time clocks go on; the monotonic clock and every deadline on it stand.
  clock.suspend(8h);
  EXPECT_EQ(clock.wall_now(), wall_start + 7h);
  EXPECT_EQ(clock.boot_now() - boot_start, 8h);
  EXPECT_EQ(clock.now() - start, 1500ms);
}

TEST(RealClock, TheBootTimeClockRunsAtLeastAsFarAsTheMonotonicOne) {
  const Clock& clock = real_clock();
  const auto mono = clock.now();
  const auto boot = clock.boot_now();
  // The boot-time clock was read second, so the moment between the two reads cannot make it look
  // behind.
  EXPECT_GE(boot.time_since_epoch(), mono.time_since_epoch());
}

TEST(ManualClock, WakesSleepersWhoseDeadlinePassed) {
  ManualClock clock;
  const MonoTime start = clock.now();
  EXPECT_EQ(clock.next_deadline(), kNoDeadline);
  std::atomic<int> woke{0};
  std::vector<std::jthread> sleepers;
  for (const auto delay : {1s, 2s, 3s}) {
    sleepers.emplace_back([&clock, &woke, delay] {
      if (clock.sleep_for(delay)) ++woke;
    });
  }
  ASSERT_TRUE(clock.wait_for_parked(3));
  EXPECT_EQ(clock.next_deadline(), start + 1s);

  // The 2 s sleeper is still 1 ms short of its deadline.
  clock.advance(1999ms);  // only the 1 s sleeper is due
  ASSERT_TRUE(clock.wait_for_parked(2));
  EXPECT_EQ(clock.parked(), 2u);
  EXPECT_EQ(clock.next_deadline(), start + 2s);

  clock.advance(1s);  // now 2.999 s: the 2 s sleeper
  // Read without waiting, so this relies on advance() having taken the due sleeper out of the
  // count when it returns.
  EXPECT_EQ(clock.parked(), 1u);

  clock.advance(1ms);  // exactly at 3 s: a deadline reached counts as passed
  // Joins the sleepers, which makes the count in `woke` final.
  sleepers.clear();
  EXPECT_EQ(woke, 3);
  EXPECT_EQ(clock.parked(), 0u);
}

TEST(ManualClock, PastDeadlineReturnsWithoutParking) {
  ManualClock clock;
  // A deadline equal to the present time counts as passed, as does one in the past.
  EXPECT_TRUE(clock.sleep_until(clock.now()));
  EXPECT_TRUE(clock.sleep_for(-5s));
  EXPECT_EQ(clock.parked(), 0u);
}

TEST(ManualClock, StopRequestEndsASleepEarly) {
  ManualClock clock;
  std::atomic<bool> result{true};
  std::jthread sleeper([&](std::stop_token stop) { result = clock.sleep_for(1h, stop); });
  ASSERT_TRUE(clock.wait_for_parked(1));
  sleeper.request_stop();
  sleeper.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(clock.parked(), 0u);
}

TEST(ManualClock, MonitorWaitEndsOnNotifyOrDeadline) {
  ManualClock clock;
  Monitor monitor;
  bool ready = false;
  std::atomic<int> outcome{-1};
  // The condition reads the plain bool `ready` under the monitor's lock, so a write during a wait
  // must hold that lock too.
  auto wait_once = [&] {
    auto lock = monitor.lock();
    outcome = monitor.wait_until(lock, clock, clock.deadline_after(10s), {}, [&] { return ready; }) ? 1 : 0;
  };

  {  // ready before the deadline
    std::jthread waiter(wait_once);
    ASSERT_TRUE(clock.wait_for_parked(1));
    {
      auto lock = monitor.lock();
      ready = true;
    }
    // The end of the enclosing block joins the waiter, so `outcome` is settled when it is checked.
    monitor.notify_all();
  }
  EXPECT_EQ(outcome, 1);

  // No lock is needed here, as no waiter is running.
  ready = false;
  {  // the deadline first
    std::jthread waiter(wait_once);
    ASSERT_TRUE(clock.wait_for_parked(1));
    clock.advance(10s);
  }
  EXPECT_EQ(outcome, 0);
}

TEST(ManualClock, DeadlineAfterSaturates) {
  ManualClock clock;
  // Adding the longest duration to the present time would overflow; the result stays at the
  // largest time instead.
  EXPECT_EQ(clock.deadline_after(Duration::max()), MonoTime::max());
}

TEST(RealClock, SleepsAndStops) {
  const Clock& clock = real_clock();
  EXPECT_TRUE(clock.sleep_until(clock.now() - 1s));

  const MonoTime before = clock.now();
  EXPECT_TRUE(clock.sleep_for(5ms));
  EXPECT_GE(clock.now() - before, 5ms);

  // A sleep without an end is ended by its stop request.
  std::atomic<bool> result{true};
  std::jthread sleeper([&](std::stop_token stop) { result = clock.sleep_until(kNoDeadline, stop); });
  // The request may come before the thread has begun to sleep; the result must be false in both
  // cases.
  sleeper.request_stop();
  sleeper.join();
  EXPECT_FALSE(result);
}

TEST(RealClock, WallClockIsSystemTime) {
  const auto before = std::chrono::system_clock::now();
  const auto wall = real_clock().wall_now();
  // The wall time must lie between two readings of the system clock.
  EXPECT_LE(before, wall);
  EXPECT_LE(wall, std::chrono::system_clock::now());
}

}  // namespace
}  // namespace ombrel::core
