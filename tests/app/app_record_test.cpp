/*
 * Builds an App by hand from a worker state, an engine pool and a keep-awake guard, and checks the
 * handles it then holds. The parts arrive in shared pointers, so a task can keep its own copy of a
 * handle and still act on the same object under the same lock. The clock and the data directory
 * must be those of the worker state.
 */
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "core/runtime/manual_clock.hpp"
#include "fakes/platform/fake_services.hpp"
#include "support/scratch.hpp"

namespace ombrel::app {
namespace {

using namespace std::chrono_literals;

TEST(AppRecord, HandlesAreSharedAndThePanelHeightStartsAt640) {
  // Locals are destroyed in reverse order, so the clock and the power manager outlive the app
  // built on them.
  testing::ScratchDir scratch;
  core::ManualClock clock;
  platform::fakes::FakePowerManager power;
  App app(Services{}, Timings{}, Collaborators{},
          AppParts{std::make_shared<core::Guarded<worker::WorkerState>>(
                       worker::new_state(config::Config{}, api::ApiClient{}, clock, scratch.path())),
                   sidecar::SidecarPool::create({}, 3, std::make_shared<sidecar::SidecarEnvironment>()),
                   std::make_shared<core::Guarded<awake::KeepAwake>>(power)});
  EXPECT_EQ(app.panel_height.load(std::memory_order_relaxed), 640u);

  // A task clones a handle and changes what lies behind the lock; every holder sees it.
  const auto state = app.worker_state;
  // The guard is a temporary that ends with the statement, so the next line can take the lock
  // again.
  state->lock()->run.paused = true;
  EXPECT_TRUE(app.worker_state->lock()->run.paused);
  EXPECT_TRUE(app.pending_save->with([](auto& pending) { return !pending.has_value(); }));

  // The keep-awake guard takes the assertion only while wanted and busy.
  app.keep_awake_guard->with([](awake::KeepAwake& guard) {
    guard.wanted = true;
    awake::apply(guard);
    guard.busy = true;
    awake::apply(guard);
  });
  EXPECT_EQ(power.counts().held, 1);
}

TEST(AppRecord, TheClockAndTheDataDirectoryAreTheWorkerStates) {
  testing::ScratchDir scratch;
  core::ManualClock clock;
  platform::fakes::FakePowerManager power;
  const App app(Services{}, Timings{}, Collaborators{},
                AppParts{std::make_shared<core::Guarded<worker::WorkerState>>(
                             worker::new_state(config::Config{}, api::ApiClient{}, clock, scratch.path())),
                         sidecar::SidecarPool::create({}, 3, std::make_shared<sidecar::SidecarEnvironment>()),
                         std::make_shared<core::Guarded<awake::KeepAwake>>(power)});
  // Addresses are compared: an equal copy of the clock would not move when the test advances its
  // own.
  EXPECT_EQ(&app.clock(), &clock);
  EXPECT_EQ(app.data_dir, scratch.path());
}

}  // namespace
}  // namespace ombrel::app
