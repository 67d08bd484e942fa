/*
 * Tests the slot pool on two levels: the plain tests tag slots on pools that run no engine, and
 * the fixture tests start fake engines, lend them with acquire_slot and take them back with
 * give_back or by dropping the loan. Slot state is read through a guard from lock(), and a tag, a
 * loan, a kill mark and the shared free flag together decide what a slot can be used for. Guards
 * sit in their own blocks where a loan is taken or returned next, so that the pool is unlocked by
 * then. Where threads are involved, a test first waits for a visible sign of progress and then
 * acts.
 */
#include "sidecar/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/log/capture_sink.hpp"
#include "core/runtime/manual_clock.hpp"
#include "engine_test_fixture.hpp"
#include "fakes/engine/engine_pool.hpp"
#include "sidecar/call.hpp"
#include "sidecar/commands.hpp"
#include "sidecar/spawn.hpp"
#include "support/processes.hpp"
#include "support/wait.hpp"

namespace ombrel::sidecar {
namespace {

using fakes::EngineScenario;
using fakes::Steps;

// Builds a pool for tests that only look at and tag slots, so none of the three paths is ever run.
SharedPool pool_of(std::size_t slots, bool reserve) {
  SharedPool pool =
      SidecarPool::create({"python3", "adapter.py", "engine"}, slots, std::make_shared<SidecarEnvironment>());
  // The guard is a temporary and dies at the end of this statement, so the pool is returned
  // unlocked.
  pool->lock().set_reserve(reserve);
  return pool;
}

TEST(SidecarPool, ANewPoolHasEmptySlotsAndNoReserve) {
  // With no slots there is nothing to lend, so the flag must be false and not merely unset.
  EXPECT_FALSE(pool_of(0, false)->free_flag()->load());
  const SharedPool three = SidecarPool::create({}, 3, std::make_shared<SidecarEnvironment>());
  EXPECT_TRUE(three->free_flag()->load());
  auto locked = three->lock();
  EXPECT_FALSE(locked.reserve());
  // Asserted, not just expected, because the loop below indexes the slots up to this count.
  ASSERT_EQ(locked.slot_count(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const SidecarSlot& slot = locked.slot(i);
    EXPECT_FALSE(slot.process() || slot.holder() || slot.busy() || slot.killed());
  }
}

// A lent slot counts like a tagged one here; the engine tests below lend real ones.
TEST(SidecarPool, SlotChoiceKeepsTheLastSlotForHandOffs) {
  // One row gives a pool's size and reserve setting, the slots tagged beforehand, whether a
  // hand-off is asking, and the slot that must be chosen.
  struct Case {
    std::size_t slots;
    bool reserve;
    std::vector<std::size_t> tagged;
    bool handoff;
    std::optional<std::size_t> chosen;
  };
  // With the reserve on, ordinary work takes the lowest free slot but never the last: with 0 and 1
  // tagged out of three it gets nothing, and the same tags without a reserve give slot 2. A
  // hand-off tries the last slot first and then falls back to the lowest free one, so no tags give
  // 2, tag 2 gives 0, and tags 0 and 2 give 1.
  const Case cases[] = {
      {1, false, {}, false, 0},
      {1, false, {}, true, 0},
      {3, true, {}, false, 0},
      {3, true, {0, 1}, false, std::nullopt},
      {3, true, {}, true, 2},
      {3, true, {2}, true, 0},
      {3, true, {0, 2}, true, 1},
      {3, true, {0, 1, 2}, true, std::nullopt},
      {3, false, {0, 1}, false, 2},
      {3, true, {0}, false, 1},
      {0, false, {}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    const SharedPool pool = pool_of(c.slots, c.reserve);
    auto locked = pool->lock();
    for (auto i : c.tagged) locked.tag_slot(i, "pick");
    EXPECT_EQ(locked.choose_slot(c.handoff), c.chosen)
        << c.slots << " slots, reserve " << c.reserve << ", handoff " << c.handoff;
  }
}

TEST(SidecarPool, TheFreeFlagFollowsTagsAndIsSharedWithItsHolder) {
  // Starts as false, so the true read after create shows that the pool writes into the caller's
  // flag and does not swap in its own.
  const FreeFlag outside = std::make_shared<std::atomic<bool>>(false);
  const SharedPool pool = SidecarPool::create({}, 2, std::make_shared<SidecarEnvironment>(), outside);
  EXPECT_TRUE(outside->load());
  auto locked = pool->lock();
  locked.set_reserve(true);
  locked.tag_slot(0, "pick-a");
  // Only the reserved slot is left, and the flag still says free: it counts untagged slots and
  // takes no account of who may use them.
  EXPECT_TRUE(outside->load());
  locked.tag_slot(1, "pick-b");
  EXPECT_FALSE(outside->load());
  locked.tag_slot(9, "beyond");  // changes nothing
  EXPECT_FALSE(outside->load());
  EXPECT_EQ(locked.slot(1).holder(), "pick-b");
  locked.clear_tag(1);
  EXPECT_TRUE(outside->load());
}

using SidecarPoolEngines = EngineTest;

// The runners wait on the worker state's changes; a slot that comes free must wake them.
TEST_F(SidecarPoolEngines, TheFreedListenerHearsEverySlotThatComesFreeAndNothingElse) {
  fakes::FakeEnginePool engines(2);
  std::atomic<int> heard{0};
  engines.pool()->set_freed_listener([&] { ++heard; });
  {
    // Everything in this block takes or configures slots under one guard, and the count is read
    // only after the guard is gone.
    auto locked = engines.pool()->lock();
    ASSERT_TRUE(spawn_slot(locked, 0));
    locked.tag_slot(0, "pick-a");
    locked.tag_slot(1, "pick-b");
    locked.set_reserve(true);
  }
  EXPECT_EQ(heard.load(), 0);  // taking slots is not news

  engines.pool()->lock().clear_tag(1);
  EXPECT_EQ(heard.load(), 1);

  // Clearing the tag leaves the engine in slot 0, which is why the loan right below succeeds.
  engines.pool()->lock().clear_tag(0);
  EXPECT_EQ(heard.load(), 2);
  auto loan = acquire_slot(engines.pool(), 0);
  ASSERT_TRUE(loan);
  EXPECT_EQ(heard.load(), 2);
  loan.reset();  // dropped: back without waiting for the lock
  EXPECT_EQ(heard.load(), 3);

  engines.pool()->lock().tag_slot(1, "pick-c");
  // The false return is about the engine, not the tag: the slot still came free, so the listener
  // is called a fourth time.
  EXPECT_FALSE(engines.pool()->lock().kill_slot(1));  // no engine there; its tag goes
  EXPECT_EQ(heard.load(), 4);
}

TEST_F(SidecarPoolEngines, ALoanTakesTheEngineAndGivesItBack) {
  fakes::FakeEnginePool engines(2);
  // An empty slot is refused at once. Waiting is for slots whose engine is lent out and can come
  // back.
  EXPECT_FALSE(acquire_slot(engines.pool(), 0));  // never started
  EXPECT_FALSE(acquire_slot(engines.pool(), 5));  // beyond the slots
  {
    auto guard = engines.pool()->lock();
    ASSERT_TRUE(spawn_slot(guard, 0));
  }
  auto loan = acquire_slot(engines.pool(), 0);
  ASSERT_TRUE(loan);
  {
    auto guard = engines.pool()->lock();
    // The process moves out of the slot into the loan, so busy is what tells a lent slot from one
    // that was never started.
    EXPECT_TRUE(guard.slot(0).busy());
    EXPECT_FALSE(guard.slot(0).process());
  }
  // The call goes through the loan with no guard held, so a long job does not keep others from the
  // pool.
  EXPECT_TRUE(call(loan->process(), command::kPing, {}, budget::kPing));
  give_back(*loan);
  // The loan object outlives give_back but is empty, so its destructor has no engine left to
  // return.
  EXPECT_FALSE(loan->holds_process());
  auto guard = engines.pool()->lock();
  EXPECT_FALSE(guard.slot(0).busy());
  EXPECT_TRUE(guard.slot(0).process());
}

TEST_F(SidecarPoolEngines, EveryReturnWakesAllWaitersAndOneGetsTheSlot) {
  fakes::FakeEnginePool engines(1);
  {
    auto guard = engines.pool()->lock();
    ASSERT_TRUE(spawn_slot(guard, 0));
  }
  auto first = acquire_slot(engines.pool(), 0);
  ASSERT_TRUE(first);
  // Both counters are declared before the threads that use them by reference, so they are
  // destroyed after the threads have been joined.
  std::atomic<int> got{0};
  std::atomic<int> waiting{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      // Counted just before acquire_slot, so a waiter may reach the pool only after the return
      // below. Both orders must end with two loans.
      ++waiting;
      auto loan = acquire_slot(engines.pool(), 0);
      if (loan) ++got;
      // Holds the engine until both have had their turn, then gives it back by dropping the loan.
    });
  }
  ASSERT_TRUE(ombrel::testing::eventually([&] { return waiting == 2; }));
  give_back(*first);
  // Destroying a jthread joins it, so got is final on the next line.
  waiters.clear();  // both finish: the second waits again until the first waiter's loan drops
  EXPECT_EQ(got, 2);
  auto guard = engines.pool()->lock();
  EXPECT_FALSE(guard.slot(0).busy());
  EXPECT_TRUE(guard.slot(0).process());
}

TEST_F(SidecarPoolEngines, AHungEngineIsKilledWithoutAMarkerAndItsSlotStartsAgain) {
  // Declared before the pool, so the clock outlives the engines that measure time with it.
  core::ManualClock clock;
  fakes::FakeEnginePool engines(1, clock);
  engines.script(0, EngineScenario().on("hold", Steps().hang()));
  {
    auto guard = engines.pool()->lock();
    ASSERT_TRUE(spawn_slot(guard, 0));
  }
  auto loan = acquire_slot(engines.pool(), 0);
  ASSERT_TRUE(loan);
  // A default expected holds a value, so the ASSERT_FALSE below also fails if the caller thread
  // never stored a result.
  std::expected<nlohmann::json, CallError> answer;
  std::jthread caller([&] { answer = call(loan->process(), command::kHold, {}, budget::kHold); });
  // The call must be parked on the clock before time moves. If the clock advanced first, the call
  // would count its budget from the later time and never run out.
  ASSERT_TRUE(clock.wait_for_parked(1));
  clock.advance(budget::kHold);
  caller.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, CallFailure::TimedOut);
  // The timed-out engine is still running and goes back into its slot like any other; only
  // kill_slot below ends it.
  give_back(*loan);

  log::ScopedCapture capture;
  {
    auto guard = engines.pool()->lock();
    guard.tag_slot(0, "pick-1");
    // False goes with an engine that was still alive when killed, and no marker is written. The
    // next test has the opposite case, where the engine had already died.
    EXPECT_FALSE(guard.kill_slot(0));
    EXPECT_FALSE(guard.slot(0).process());
    EXPECT_FALSE(guard.slot(0).holder());
    EXPECT_TRUE(guard.pool().free_flag()->load());
  }
  EXPECT_TRUE(capture.sink().contains("sidecar slot 0 was killed and will be respawned"));
  EXPECT_TRUE(engines.crash_markers().empty());
  EXPECT_TRUE(ombrel::testing::child_processes().empty());
  // The killed slot is empty, not lent, so this returns without a loan instead of waiting for one.
  EXPECT_FALSE(acquire_slot(engines.pool(), 0));

  // Replaces the hanging script before the next start, so the new engine can answer the ping.
  engines.script(0, EngineScenario());
  {
    auto guard = engines.pool()->lock();
    ASSERT_TRUE(spawn_slot(guard, 0));
  }
  auto again = acquire_slot(engines.pool(), 0);
  ASSERT_TRUE(again);
  EXPECT_TRUE(call(again->process(), command::kPing, {}, budget::kPing));
}

TEST_F(SidecarPoolEngines, ADeadEngineLeavesACrashMarkerWithItsLastFiftyLines) {
  fakes::FakeEnginePool engines(1);
  // The engine numbers its lines from 1 to 60 and then crashes, so the marker's tail can be
  // checked line by line.
  engines.script(0, EngineScenario().on("hold", Steps().stderr_line("trace {n}", 60).crash()));
  {
    auto guard = engines.pool()->lock();
    ASSERT_TRUE(spawn_slot(guard, 0));
  }
  {
    auto loan = acquire_slot(engines.pool(), 0);
    ASSERT_TRUE(loan);
    const auto answer = call(loan->process(), command::kHold, {}, budget::kHold);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "the engine sidecar exited mid-job");
    // Ended, not only silent: the pool gives a dying engine half a second to end, which a busy machine
    // may take longer for.
    const pid_t engine = loan->process().child().pid();
    // Two things must have happened: the error reader has caught up to the last line, and the
    // process is gone. Without the first the tail could be short.
    ASSERT_TRUE(ombrel::testing::eventually([&] {
      const auto tail = stderr_tail(loan->process());
      return !tail.empty() && tail.back() == "trace 60" && ombrel::testing::has_ended(engine);
    }));
  }  // the dropped loan gives the engine back
  auto guard = engines.pool()->lock();
  // True, because the engine was already dead when the slot was killed.
  EXPECT_TRUE(guard.kill_slot(0));
  const auto markers = engines.crash_markers();
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(markers[0].kind, "sidecar");
  EXPECT_EQ(markers[0].message, "sidecar slot 0 died or stopped responding");
  ASSERT_EQ(markers[0].tail.size(), 50u);
  // Fifty of sixty lines are kept, so the first one is 60 - 50 + 1 = 11.
  EXPECT_EQ(markers[0].tail.front(), "trace 11");
  EXPECT_EQ(markers[0].tail.back(), "trace 60");
}

TEST_F(SidecarPoolEngines, ASlotKilledWhileLentKillsItsEngineWhenItComesBack) {
  fakes::FakeEnginePool engines(2);
  {
    auto guard = engines.pool()->lock();
    ASSERT_TRUE(spawn_slot(guard, 1));
  }
  auto loan = acquire_slot(engines.pool(), 1);
  ASSERT_TRUE(loan);
  log::ScopedCapture capture;
  {
    auto guard = engines.pool()->lock();
    // The engine is with the borrower, so the kill can only leave a mark on the slot; nothing is
    // logged or ended until the loan comes back.
    EXPECT_FALSE(guard.kill_slot(1));
    EXPECT_TRUE(guard.slot(1).killed());
  }
  EXPECT_TRUE(capture.sink().records().empty());
  EXPECT_TRUE(engines.crash_markers().empty());
  EXPECT_EQ(ombrel::testing::child_processes().size(), 1u);  // the lent engine still runs

  give_back(*loan);
  EXPECT_TRUE(capture.sink().contains("sidecar slot 1 was killed while in use; it will be respawned"));
  EXPECT_TRUE(ombrel::testing::child_processes().empty());
  auto guard = engines.pool()->lock();
  // The return also clears the killed mark. If it stayed, the next engine in this slot would be
  // ended on its first return.
  EXPECT_FALSE(guard.slot(1).process() || guard.slot(1).busy() || guard.slot(1).killed());
}

TEST_F(SidecarPoolEngines, ALoanDroppedWhileThePoolIsLockedComesBackWhenTheLockIsReleased) {
  fakes::FakeEnginePool engines(1);
  {
    auto guard = engines.pool()->lock();
    ASSERT_TRUE(spawn_slot(guard, 0));
  }
  auto loan = acquire_slot(engines.pool(), 0);
  ASSERT_TRUE(loan);
  {
    auto guard = engines.pool()->lock();
    loan.reset();  // the lock is held right here: the return must not wait for it
    // Still busy, because the return is put off while this guard lives.
    EXPECT_TRUE(guard.slot(0).busy());
  }
  auto guard = engines.pool()->lock();
  EXPECT_FALSE(guard.slot(0).busy());
  EXPECT_NE(guard.slot(0).process(), nullptr);
}

TEST_F(SidecarPoolEngines, ALoanFromBeforeARebuildIsNotReturnedIntoTheNewSlots) {
  fakes::FakeEnginePool engines(1);
  {
    auto guard = engines.pool()->lock();
    ASSERT_TRUE(spawn_slot(guard, 0));
  }
  auto loan = acquire_slot(engines.pool(), 0);
  ASSERT_TRUE(loan);
  {
    auto guard = engines.pool()->lock();
    // A copy, so the argument does not depend on pool state that rebuild replaces.
    const EngineFiles files = guard.files();
    // The pool grows from one slot to two, and slot 0 exists before and after, so the index alone
    // cannot show that the loan is an old one.
    guard.rebuild(files, 2);
  }
  give_back(*loan);
  auto guard = engines.pool()->lock();
  EXPECT_FALSE(guard.slot(0).process() || guard.slot(0).busy());
  EXPECT_TRUE(guard.pool().free_flag()->load());
  // The old engine has no slot to return to, so giving it back must end it.
  EXPECT_TRUE(ombrel::testing::child_processes().empty());
}

TEST_F(SidecarPoolEngines, ClosingEndsEveryWaitOnThePool) {
  fakes::FakeEnginePool engines(2);
  // The file shows that the engine has run its start-up, and the hang keeps it from ever reporting
  // ready.
  engines.script(1, EngineScenario().startup(Steps().touch("started").hang()));
  {
    auto guard = engines.pool()->lock();
    ASSERT_TRUE(spawn_slot(guard, 0));
  }
  auto loan = acquire_slot(engines.pool(), 0);
  ASSERT_TRUE(loan);

  std::atomic<bool> waiting{false};
  std::optional<SidecarLoan> second;
  std::jthread waiter([&] {
    waiting = true;
    second = acquire_slot(engines.pool(), 0);  // slot 0 is lent: waits
  });
  // Holds success by default, so the ASSERT_FALSE below fails if the starter never stored a
  // result.
  std::expected<void, std::string> started;
  std::jthread starter([&] {
    // Lets the waiter thread get going before this thread takes the lock and keeps it.
    ASSERT_TRUE(ombrel::testing::eventually([&] { return waiting.load(); }));
    auto guard = engines.pool()->lock();
    started = spawn_slot(guard, 1);  // never says "ready": holds the lock through its wait
  });
  // The sign has to come from the file system: the starter holds the pool's lock, so asking the
  // pool would block.
  ASSERT_TRUE(
      ombrel::testing::eventually([&] { return std::filesystem::exists(engines.profile(1) / "started"); }));

  // Must get through while the starter holds the lock; if it waited for that lock, neither thread
  // would be released.
  engines.pool()->close();
  waiter.join();
  starter.join();
  EXPECT_FALSE(second);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "the worker is shutting down");
  auto guard = engines.pool()->lock();
  // Closing is lasting: a later start gets the same error as the one that was interrupted.
  EXPECT_EQ(spawn_slot(guard, 1), std::unexpected(std::string("the worker is shutting down")));
  EXPECT_EQ(guard.slot(1).process(), nullptr);
  EXPECT_EQ(ombrel::testing::child_processes().size(), 1U);  // only the lent engine
}

}  // namespace
}  // namespace ombrel::sidecar
