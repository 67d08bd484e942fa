#include "core/runtime/change_signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "core/runtime/guarded.hpp"
#include "core/runtime/manual_clock.hpp"

namespace ombrel::core {
namespace {

using namespace std::chrono_literals;
using Wake = ChangeSignal::Wake;

TEST(ChangeSignal, AWaitEndsOnAChangeSinceItsGenerationAtItsDeadlineOrOnStop) {
  ManualClock clock;
  ChangeSignal signal;
  const auto seen = signal.generation();
  signal.raise();
  EXPECT_EQ(signal.wait_until(clock, kNoDeadline, seen), Wake::Changed);  // made before the wait: at once

  std::atomic<Wake> timed{Wake::Changed};
  std::jthread deadline(
      [&] { timed = signal.wait_until(clock, clock.deadline_after(2s), signal.generation()); });
  ASSERT_TRUE(clock.wait_for_parked(1));
  clock.advance(2s);
  deadline.join();
  EXPECT_EQ(timed, Wake::DeadlinePassed);

  std::atomic<Wake> changed{Wake::Stopped};
  std::atomic<Wake> stopped{Wake::Changed};
  const auto now = signal.generation();
  std::jthread on_change([&] { changed = signal.wait_until(clock, kNoDeadline, now); });
  std::jthread on_stop(
      [&](std::stop_token stop) { stopped = signal.wait_until(clock, kNoDeadline, now, stop); });
  ASSERT_TRUE(clock.wait_for_parked(2));
  on_stop.request_stop();
  on_stop.join();
  EXPECT_EQ(stopped, Wake::Stopped);
  signal.raise();
  on_change.join();
  EXPECT_EQ(changed, Wake::Changed);
}

TEST(ChangeSignal, WriteSectionsOfAGuardedRaiseItAndReadSectionsDoNot) {
  ManualClock clock;
  Guarded<int> value(0);
  const auto generation = [&] { return value.changes().generation(); };
  const auto start = generation();

  EXPECT_EQ(*value.read(), 0);
  { auto reading = value.try_read_until(clock, kNoDeadline); }
  EXPECT_EQ(generation(), start);

  *value.lock() = 1;
  EXPECT_EQ(generation(), start + 1);
  {
    auto guard = value.lock();
    auto moved = std::move(guard);  // one section, one change, however often it moves
  }
  if (auto tried = value.try_lock_for(clock, 1s)) **tried = 2;
  EXPECT_EQ(generation(), start + 3);
  // Read access is const: `*value.read() = 3` does not compile.
  static_assert(std::is_const_v<std::remove_reference_t<decltype(*value.read())>>);
}

// Counts a task's passes; a test waits for a count and for the task to wait on the clock again.
class Passes {
 public:
  void add() {
    const std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  std::size_t count() const {
    const std::lock_guard lock(mutex_);
    return count_;
  }
  // True once `n` passes ran (within 10 s).
  bool wait_count(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return count_ >= n; });
  }
  // True once exactly `n` passes ran and the task waits again (for a change or on the clock).
  bool reach(std::size_t n, const ManualClock& clock) {
    return wait_count(n) && clock.wait_for_parked(1) && count() == n;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

TEST(RepeatOnChanges, APassComesOnEachChangeBySomeoneElseAndNotOnItsOwnWrites) {
  ManualClock clock;
  Guarded<int> value(0);
  Passes passes;
  std::jthread task([&](std::stop_token stop) {
    repeat_on_changes(value.changes(), clock, stop, Duration::zero(), [&] {
      ++*value.lock();  // a write section on every pass
      passes.add();
      return NextPass::on_change();
    });
  });
  ASSERT_TRUE(passes.reach(1, clock));
  clock.advance(1h);
  EXPECT_EQ(clock.parked(), 1U);  // waits for a change, not for time

  *value.lock() += 10;
  ASSERT_TRUE(passes.reach(2, clock));
  EXPECT_EQ(*value.read(), 12);
  task.request_stop();  // ends a wait without a deadline
  task.join();
}

TEST(RepeatOnChanges, AChangeMadeWhileAPassRunsBringsTheNextPass) {
  ManualClock clock;
  Guarded<int> value(0);
  Passes passes;
  std::latch entered(1);
  std::latch written(1);
  std::jthread task([&](std::stop_token stop) {
    repeat_on_changes(value.changes(), clock, stop, Duration::zero(), [&] {
      const int seen = *value.read();
      if (passes.count() == 0) {
        entered.count_down();
        written.wait();
      }
      passes.add();
      return seen == 0 ? NextPass::on_change() : NextPass::end();
    });
  });
  entered.wait();
  *value.lock() = 1;  // after the pass looked
  written.count_down();
  ASSERT_TRUE(passes.wait_count(2));  // the second pass saw the change and ends the task
  task.join();
  EXPECT_EQ(passes.count(), 2U);
}

TEST(RepeatOnChanges, PassesKeepTheGapAndComeByTheirDeadlineWithoutAChange) {
  ManualClock clock;
  Guarded<int> value(0);
  Passes passes;
  std::jthread task([&](std::stop_token stop) {
    repeat_on_changes(value.changes(), clock, stop, 2s, [&] {
      passes.add();
      switch (passes.count()) {
        case 1:
          return NextPass::on_change_or(clock.deadline_after(10s));
        case 2:
          return NextPass::soon();
        case 3:
          return NextPass::on_change();
        default:
          return NextPass::end();
      }
    });
  });
  ASSERT_TRUE(passes.reach(1, clock));
  clock.advance(9s);
  EXPECT_EQ(clock.parked(), 1U);
  clock.advance(1s);  // the deadline of pass 1
  ASSERT_TRUE(passes.reach(2, clock));

  clock.advance(1s);
  EXPECT_EQ(clock.parked(), 1U);
  clock.advance(1s);  // soon(): once the gap has passed
  ASSERT_TRUE(passes.reach(3, clock));

  *value.lock() = 1;  // a change right after pass 3 waits for the gap
  clock.advance(1s);
  ASSERT_TRUE(passes.reach(3, clock));
  clock.advance(1s);
  ASSERT_TRUE(passes.wait_count(4));  // pass 4 ends the task
  task.join();
  EXPECT_EQ(passes.count(), 4U);
}

}  // namespace
}  // namespace ombrel::core
