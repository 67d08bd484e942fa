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

SidecarPool pool_of(std::size_t slots, bool reserve) {
  SidecarPool pool =
      new_pool("python3", "adapter.py", "engine", slots, std::make_shared<SidecarEnvironment>());
  pool.reserve = reserve;
  return pool;
}

TEST(SidecarPool, ANewPoolHasEmptySlotsAndNoReserve) {
  const SidecarPool none = pool_of(0, false);
  EXPECT_FALSE(none.free->load());
  const SidecarPool three = new_pool("i", "a", "e", 3, std::make_shared<SidecarEnvironment>());
  EXPECT_TRUE(three.free->load());
  EXPECT_FALSE(three.reserve);
  ASSERT_EQ(three.slots.size(), 3u);
  for (const auto& slot : three.slots) EXPECT_FALSE(slot.process || slot.holder || slot.busy || slot.killed);
}

TEST(SidecarPool, SlotChoiceKeepsTheLastSlotForHandOffs) {
  struct Case {
    std::size_t slots;
    bool reserve;
    std::vector<std::size_t> tagged;
    std::vector<std::size_t> busy;
    bool handoff;
    std::optional<std::size_t> chosen;
  };
  const Case cases[] = {
      {1, false, {}, {}, false, 0},
      {1, false, {}, {}, true, 0},
      {3, true, {}, {}, false, 0},
      {3, true, {0, 1}, {}, false, std::nullopt},
      {3, true, {}, {}, true, 2},
      {3, true, {2}, {}, true, 0},
      {3, true, {0}, {2}, true, 1},
      {3, true, {0, 1, 2}, {}, true, std::nullopt},
      {3, false, {0, 1}, {}, false, 2},
      {3, true, {}, {0}, false, 1},
      {0, false, {}, {}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SidecarPool pool = pool_of(c.slots, c.reserve);
    for (auto i : c.tagged) pool.slots[i].holder = "pick";
    for (auto i : c.busy) pool.slots[i].busy = true;
    EXPECT_EQ(choose_slot(pool, c.handoff), c.chosen)
        << c.slots << " slots, reserve " << c.reserve << ", handoff " << c.handoff;
  }
}

TEST(SidecarPool, TheFreeFlagFollowsTagsAndIsSharedWithItsHolder) {
  SidecarPool pool = pool_of(2, true);
  const FreeFlag outside = pool.free;
  tag_slot(pool, 0, "pick-a");
  EXPECT_TRUE(outside->load());
  tag_slot(pool, 1, "pick-b");
  EXPECT_FALSE(outside->load());
  tag_slot(pool, 9, "beyond");  // only refreshes
  EXPECT_FALSE(outside->load());
  EXPECT_EQ(pool.slots[1].holder, "pick-b");
  clear_tag(pool, 1);
  EXPECT_TRUE(outside->load());
}

using SidecarPoolEngines = EngineTest;

TEST_F(SidecarPoolEngines, ALoanTakesTheEngineAndGivesItBack) {
  fakes::FakeEnginePool engines(2);
  EXPECT_FALSE(acquire_slot(engines.pool(), 0));  // never started
  EXPECT_FALSE(acquire_slot(engines.pool(), 5));  // beyond the slots
  {
    auto guard = engines.pool()->lock();
    ASSERT_TRUE(spawn_slot(*guard, 0));
  }
  auto loan = acquire_slot(engines.pool(), 0);
  ASSERT_TRUE(loan);
  {
    auto guard = engines.pool()->lock();
    EXPECT_TRUE(guard->slots[0].busy);
    EXPECT_FALSE(guard->slots[0].process);
  }
  EXPECT_TRUE(call(loan->process(), command::kPing, {}, budget::kPing));
  give_back(*loan);
  EXPECT_FALSE(loan->holds_process());
  auto guard = engines.pool()->lock();
  EXPECT_FALSE(guard->slots[0].busy);
  EXPECT_TRUE(guard->slots[0].process);
}

TEST_F(SidecarPoolEngines, EveryReturnWakesAllWaitersAndOneGetsTheSlot) {
  fakes::FakeEnginePool engines(1);
  {
    auto guard = engines.pool()->lock();
    ASSERT_TRUE(spawn_slot(*guard, 0));
  }
  auto first = acquire_slot(engines.pool(), 0);
  ASSERT_TRUE(first);
  std::atomic<int> got{0};
  std::atomic<int> waiting{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      ++waiting;
      auto loan = acquire_slot(engines.pool(), 0);
      if (loan) ++got;
      // Holds the engine until both have had their turn, then gives it back by dropping the loan.
    });
  }
  ASSERT_TRUE(ombrel::testing::eventually([&] { return waiting == 2; }));
  give_back(*first);
  waiters.clear();  // both finish: the second waits again until the first waiter's loan drops
  EXPECT_EQ(got, 2);
  auto guard = engines.pool()->lock();
  EXPECT_FALSE(guard->slots[0].busy);
  EXPECT_TRUE(guard->slots[0].process);
}

TEST_F(SidecarPoolEngines, AHungEngineIsKilledWithoutAMarkerAndItsSlotStartsAgain) {
  core::ManualClock clock;
  fakes::FakeEnginePool engines(1, clock);
  engines.script(0, EngineScenario().on("hold", Steps().hang()));
  {
    auto guard = engines.pool()->lock();
    ASSERT_TRUE(spawn_slot(*guard, 0));
  }
  auto loan = acquire_slot(engines.pool(), 0);
  ASSERT_TRUE(loan);
  std::expected<nlohmann::json, CallError> answer;
  std::jthread caller([&] { answer = call(loan->process(), command::kHold, {}, budget::kHold); });
  ASSERT_TRUE(clock.wait_for_parked(1));
  clock.advance(budget::kHold);
  caller.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, CallFailure::TimedOut);
  give_back(*loan);

  log::ScopedCapture capture;
  {
    auto guard = engines.pool()->lock();
    tag_slot(*guard, 0, "pick-1");
    EXPECT_FALSE(kill_slot(*guard, 0));
    EXPECT_FALSE(guard->slots[0].process);
    EXPECT_FALSE(guard->slots[0].holder);
    EXPECT_TRUE(guard->free->load());
  }
  EXPECT_TRUE(capture.sink().contains("sidecar slot 0 was killed and will be respawned"));
  EXPECT_TRUE(engines.crash_markers().empty());
  EXPECT_TRUE(ombrel::testing::child_processes().empty());
  EXPECT_FALSE(acquire_slot(engines.pool(), 0));

  engines.script(0, EngineScenario());
  {
    auto guard = engines.pool()->lock();
    ASSERT_TRUE(spawn_slot(*guard, 0));
  }
  auto again = acquire_slot(engines.pool(), 0);
  ASSERT_TRUE(again);
  EXPECT_TRUE(call(again->process(), command::kPing, {}, budget::kPing));
}

TEST_F(SidecarPoolEngines, ADeadEngineLeavesACrashMarkerWithItsLastFiftyLines) {
  fakes::FakeEnginePool engines(1);
  engines.script(0, EngineScenario().on("hold", Steps().stderr_line("trace {n}", 60).crash()));
  {
    auto guard = engines.pool()->lock();
    ASSERT_TRUE(spawn_slot(*guard, 0));
  }
  {
    auto loan = acquire_slot(engines.pool(), 0);
    ASSERT_TRUE(loan);
    const auto answer = call(loan->process(), command::kHold, {}, budget::kHold);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "the engine sidecar exited mid-job");
    ASSERT_TRUE(ombrel::testing::eventually([&] {
      const auto tail = stderr_tail(loan->process());
      return !tail.empty() && tail.back() == "trace 60";
    }));
  }  // the dropped loan gives the engine back
  auto guard = engines.pool()->lock();
  EXPECT_TRUE(kill_slot(*guard, 0));
  const auto markers = engines.crash_markers();
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(markers[0].kind, "sidecar");
  EXPECT_EQ(markers[0].message, "sidecar slot 0 died or stopped responding");
  ASSERT_EQ(markers[0].tail.size(), 50u);
  EXPECT_EQ(markers[0].tail.front(), "trace 11");
  EXPECT_EQ(markers[0].tail.back(), "trace 60");
}

TEST_F(SidecarPoolEngines, ASlotKilledWhileLentKillsItsEngineWhenItComesBack) {
  fakes::FakeEnginePool engines(2);
  {
    auto guard = engines.pool()->lock();
    ASSERT_TRUE(spawn_slot(*guard, 1));
  }
  auto loan = acquire_slot(engines.pool(), 1);
  ASSERT_TRUE(loan);
  log::ScopedCapture capture;
  {
    auto guard = engines.pool()->lock();
    EXPECT_FALSE(kill_slot(*guard, 1));
    EXPECT_TRUE(guard->slots[1].killed);
  }
  EXPECT_TRUE(capture.sink().records().empty());
  EXPECT_TRUE(engines.crash_markers().empty());
  EXPECT_EQ(ombrel::testing::child_processes().size(), 1u);  // the lent engine still runs

  give_back(*loan);
  EXPECT_TRUE(capture.sink().contains("sidecar slot 1 was killed while in use; it will be respawned"));
  EXPECT_TRUE(ombrel::testing::child_processes().empty());
  auto guard = engines.pool()->lock();
  EXPECT_FALSE(guard->slots[1].process || guard->slots[1].busy || guard->slots[1].killed);
}

TEST_F(SidecarPoolEngines, ALoanDroppedWhileThePoolIsLockedComesBackInTheBackground) {
  fakes::FakeEnginePool engines(1);
  {
    auto guard = engines.pool()->lock();
    ASSERT_TRUE(spawn_slot(*guard, 0));
  }
  auto loan = acquire_slot(engines.pool(), 0);
  ASSERT_TRUE(loan);
  {
    auto guard = engines.pool()->lock();
    loan.reset();  // the lock is held right here: the return must not wait for it
    EXPECT_TRUE(guard->slots[0].busy);
  }
  EXPECT_TRUE(ombrel::testing::eventually([&] {
    auto guard = engines.pool()->lock();
    return !guard->slots[0].busy && guard->slots[0].process != nullptr;
  }));
}

}  // namespace
}  // namespace ombrel::sidecar
