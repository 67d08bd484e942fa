#include "core/runtime/change_signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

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

  // An update raises it only when it says it changed the value; either way it holds the lock.
  EXPECT_FALSE(value.update([](int& v) { return std::exchange(v, 2) != 2; }));
  EXPECT_EQ(generation(), start + 3);
  EXPECT_TRUE(value.update([](int& v) { return std::exchange(v, 4) != 4; }));
  EXPECT_EQ(generation(), start + 4);
  EXPECT_EQ(*value.read(), 4);
  // Read access is const: `*value.read() = 3` does not compile.
  static_assert(std::is_const_v<std::remove_reference_t<decltype(*value.read())>>);
}

struct Pair {
  int watched = 0;
  int other = 0;
};

TEST(Watch, IsRaisedOnlyByWritesThatMoveItsProjectionAndByMarkedChanges) {
  Guarded<Pair> value;
  int moves = 0;
  auto watch = value.watch([](const Pair& p) { return p.watched; }, [&] { ++moves; });
  const auto generation = [&] { return watch.changes().generation(); };
  const auto start = generation();

  value.lock()->other = 1;  // a write elsewhere
  { auto unchanged = value.lock(); }
  EXPECT_EQ(generation(), start);
  value.lock()->watched = 1;
  EXPECT_EQ(generation(), start + 1);
  {
    auto guard = value.lock();  // moved and moved back within one section: nothing to act on
    guard->watched = 2;
    guard->watched = 1;
  }
  EXPECT_EQ(generation(), start + 1);
  { auto reading = value.read(); }
  EXPECT_EQ(moves, 1);

  value.mark_changed();  // a change outside the value wakes every watch, but moved nothing
  EXPECT_EQ(generation(), start + 2);
  EXPECT_EQ(moves, 1);
  // Every write section, and the marked change, still raise the value's own signal.
  EXPECT_EQ(value.changes().generation(), 5U);
}

TEST(Watch, EachWatchComparesWithItsOwnLastValueAndAWatchThatGoesIsForgotten) {
  Guarded<Pair> value;
  auto first = value.watch([](const Pair& p) { return p.watched; });
  std::optional<Guarded<Pair>::Watch> second(value.watch([](const Pair& p) { return p.other; }));
  value.lock()->other = 1;
  EXPECT_EQ(first.changes().generation(), 0U);
  EXPECT_EQ(second->changes().generation(), 1U);
  second.reset();
  value.lock()->other = 2;  // no watch left to compare
  value.lock()->watched = 5;
  EXPECT_EQ(first.changes().generation(), 1U);
  // A watch taken now starts from the value as it is.
  auto late = value.watch([](const Pair& p) { return p.watched; });
  value.lock()->watched = 5;
  EXPECT_EQ(late.changes().generation(), 0U);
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

TEST(RepeatOnChanges, OnAWatchPassesComeForWritesThatMoveItAndNoneIsLost) {
  ManualClock clock;
  Guarded<Pair> value;
  const auto watch = value.watch([](const Pair& p) { return p.watched; });
  Passes passes;
  std::latch entered(1);
  std::latch written(1);
  std::jthread task([&](std::stop_token stop) {
    repeat_on_changes(watch.changes(), clock, stop, Duration::zero(), [&] {
      const int seen = value.read()->watched;
      if (seen == 1) {
        entered.count_down();
        written.wait();
      }
      ++value.lock()->watched;  // its own writes move the watch without bringing a pass
      ++value.lock()->watched;
      passes.add();
      return seen >= 10 ? NextPass::end() : NextPass::on_change();
    });
  });
  ASSERT_TRUE(passes.reach(1, clock));
  for (int i = 0; i < 5; ++i) value.lock()->other = i;  // writes the task does not act on
  clock.advance(1h);
  EXPECT_EQ(clock.parked(), 1U);
  EXPECT_EQ(passes.count(), 1U);

  value.lock()->watched = 1;
  entered.wait();
  value.lock()->watched = 10;  // while the pass runs, after it looked
  written.count_down();
  ASSERT_TRUE(passes.wait_count(3));  // the write brings the next pass, which ends the task
  task.join();
  EXPECT_EQ(passes.count(), 3U);
}

}  // namespace
}  // namespace ombrel::core
