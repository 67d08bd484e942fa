/*
 * Checks a task that runs its body once after a delay unless it is cancelled, replaced or
 * destroyed first. The manual clock sets the time, and wait() or a signal tells the test when the
 * body on the other thread is done.
 */
#include "core/runtime/delayed_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "core/runtime/guarded.hpp"
#include "core/runtime/manual_clock.hpp"
#include "core/runtime/wake_signal.hpp"

namespace ombrel::core {
namespace {

using namespace std::chrono_literals;

TEST(DelayedTask, RunsOnceTheDelayHasPassed) {
  ManualClock clock;
  std::atomic<int> runs{0};
  DelayedTask task(clock, 500ms, [&] { ++runs; });
  ASSERT_TRUE(clock.wait_for_parked(1));
  clock.advance(499ms);
  EXPECT_TRUE(task.pending());
  clock.advance(1ms);
  // Advancing only makes the task due; wait() lets its body finish before `runs` is read.
  task.wait();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(task.pending());
  EXPECT_FALSE(task.cancel()) << "it already ran";
}

TEST(DelayedTask, CancelledTaskNeverRuns) {
  ManualClock clock;
  std::atomic<int> runs{0};
  DelayedTask task(clock, 500ms, [&] { ++runs; });
  EXPECT_TRUE(task.cancel());
  task.wait();
  clock.advance(1s);
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(task.pending());
}

TEST(DelayedTask, ANewerTaskReplacesThePendingOne) {
  // The panel-position save: 500 ms after the last move, a newer move cancelling the pending one.
  ManualClock clock;
  std::atomic<int> saved{-1};
  WakeSignal done;
  // Declared after `saved` and `done`, so the task that refers to them is destroyed first.
  Guarded<std::optional<DelayedTask>> pending;
  auto move_to = [&](int position) {
    auto slot = pending.lock();
    // Replacing the content destroys the earlier task, which cancels it. The position is captured
    // by value because the task outlives this call.
    slot->emplace(clock, 500ms, [&saved, &done, position] {
      saved = position;
      done.notify();
    });
  };

  move_to(1);
  ASSERT_TRUE(clock.wait_for_parked(1));
  clock.advance(300ms);
  move_to(2);  // the first save is cancelled before its time
  ASSERT_TRUE(clock.wait_for_parked(1));
  clock.advance(300ms);  // 600 ms after the first move, 300 ms after the second
  EXPECT_EQ(saved, -1);
  clock.advance(200ms);
  // Uses real time because the save runs on another thread; 10 s is only an upper bound.
  ASSERT_TRUE(done.wait_for(real_clock(), 10s));
  EXPECT_EQ(saved, 2);
}

TEST(DelayedTask, DestroyingTheHandleCancels) {
  ManualClock clock;
  std::atomic<int> runs{0};
  {
    DelayedTask task(clock, 1s, [&] { ++runs; });
  }
  clock.advance(2s);
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace ombrel::core
