#include "sidecar/shutdown.hpp"

#include <gtest/gtest.h>

#include "engine_test_fixture.hpp"
#include "fakes/engine/engine_pool.hpp"
#include "sidecar/spawn.hpp"

namespace ombrel::sidecar {
namespace {

using namespace std::chrono_literals;
using fakes::EngineScenario;
using fakes::Steps;

using EngineShutdown = EngineTest;

TEST_F(EngineShutdown, AsksEveryEngineToExitAndKillsThoseThatDoNot) {
  fakes::FakeEnginePool engines(3);
  engines.script(1, EngineScenario().on("shutdown", Steps().hang()));
  {
    auto guard = engines.pool()->lock();
    ASSERT_TRUE(spawn_slot(*guard, 0));
    ASSERT_TRUE(spawn_slot(*guard, 1));
    ASSERT_TRUE(spawn_slot(*guard, 2));
  }
  auto lent = acquire_slot(engines.pool(), 2);
  ASSERT_TRUE(lent);

  EXPECT_TRUE(shutdown_engines(engines.pool(), 2s, 300ms));

  // Both engines in their slots got the fixed line; the one that ignored it was killed.
  for (std::size_t slot : {0u, 1u}) {
    const auto requests = fakes::received_requests(engines.profile(slot));
    ASSERT_EQ(requests.size(), 1u) << slot;
    EXPECT_EQ(requests[0], (nlohmann::json{{"id", "bye"}, {"cmd", "shutdown"}}));
  }
  EXPECT_EQ(fakes::child_processes().size(), 1u);  // only the lent engine is left
  lent.reset();                                    // its slot was marked killed: it dies on return
  auto guard = engines.pool()->lock();
  for (const auto& slot : guard->slots) EXPECT_FALSE(slot.process || slot.busy || slot.killed);
}

TEST_F(EngineShutdown, GivesUpWhenThePoolStaysLocked) {
  fakes::FakeEnginePool engines(1);
  auto guard = engines.pool()->lock();
  ASSERT_TRUE(spawn_slot(*guard, 0));
  std::thread other([&] { EXPECT_FALSE(shutdown_engines(engines.pool(), 50ms, 50ms)); });
  other.join();
  EXPECT_TRUE(fakes::received_requests(engines.profile(0)).empty());
}

}  // namespace
}  // namespace ombrel::sidecar
