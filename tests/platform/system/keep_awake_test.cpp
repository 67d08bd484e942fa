// The keep-awake guard on the real logind layer, against a logind stand-in that records every inhibitor
// lock it hands out and sees each one closed.
#include "awake/keep_awake.hpp"

#include <gtest/gtest.h>

#include "core/log/capture_sink.hpp"
#include "fakes/platform/fake_logind.hpp"
#include "platform/services/logind_power.hpp"
#include "support/wait.hpp"

namespace ombrel::awake {
namespace {

using namespace std::chrono_literals;
using platform::testing::FakeLogind;

// Runs one guard through a table of steps. Each step starts from the lock state the step before it
// left, so their order matters.
TEST(KeepAwakeOnLogind, AnIdleInhibitorIsHeldExactlyWhileWantedAndBusy) {
  struct Step {
    const char* what;
    bool wanted;
    bool busy;
    int held_after;
    // The only info line the step may log, or null when it must log none.
    const char* line;
  };
  const Step steps[] = {
      {"start: wanted, no work", true, false, 0, nullptr},
      {"work arrives", true, true, 1, "keep-awake on: true"},
      {"a tick with the same work", true, true, 1, nullptr},
      {"the setting goes off while working", false, true, 0, "keep-awake off"},
      {"on again while working", true, true, 1, "keep-awake on: true"},
      {"the worker pauses", true, false, 0, "keep-awake off"},
      {"the setting goes on without work", true, false, 0, nullptr},
  };
  FakeLogind logind;
  platform::LogindPowerManager power(5s);
  KeepAwake guard(power);
  for (const auto& step : steps) {
    // A new capture for each step, so lines logged by earlier steps don't count.
    log::ScopedCapture capture;
    guard.wanted = step.wanted;
    guard.busy = step.busy;
    apply(guard);
    // GDBus may hold a copy of a lock's descriptor for a moment after the reply; wait for it to let go.
    EXPECT_TRUE(ombrel::testing::eventually([&] { return logind.held() == step.held_after; })) << step.what;
    const auto infos = capture.sink().messages(log::Level::Info);
    if (step.line == nullptr) {
      EXPECT_TRUE(infos.empty()) << step.what;
    } else {
      EXPECT_EQ(infos, std::vector<std::string>{step.line}) << step.what;
    }
  }
  const auto calls = logind.calls();
  // Only "work arrives" and "on again while working" take a lock; the tick with the same work
  // keeps the one already held.
  ASSERT_EQ(calls.size(), 2U) << "a lock is taken only when none is held";
  EXPECT_TRUE(calls[0].starts_with("('idle', ")) << calls[0];
  EXPECT_TRUE(calls[0].ends_with("'Ombrel worker is applying to jobs', 'block')")) << calls[0];
}

TEST(KeepAwakeOnLogind, ARefusedLockIsLoggedAndTakenWithTheNextCall) {
  FakeLogind logind;
  platform::LogindPowerManager power(5s);
  KeepAwake guard(power);
  guard.wanted = true;
  guard.busy = true;
  logind.refuse_with("Permission denied");
  {
    log::ScopedCapture capture;
    apply(guard);
    const auto warnings = capture.sink().messages(log::Level::Warn);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_TRUE(warnings[0].starts_with("could not take a power assertion (")) << warnings[0];
    EXPECT_NE(warnings[0].find("Permission denied"), std::string::npos) << warnings[0];
    // The value in the line tells whether a lock is held, so it reads false although the guard is
    // both wanted and busy.
    EXPECT_TRUE(capture.sink().contains("keep-awake on: false"));
  }
  EXPECT_EQ(logind.held(), 0);

  logind.refuse_with("");
  // Both flags are as they were, so apply() must go by the missing lock and not by a change of
  // flags, or a refused lock would never be tried again.
  apply(guard);  // as set_keep_awake would, with nothing changed
  EXPECT_TRUE(ombrel::testing::eventually([&] { return logind.held() == 1; }));
}

TEST(KeepAwakeOnLogind, DroppingTheGuardGivesTheLockBackQuietly) {
  FakeLogind logind;
  platform::LogindPowerManager power(5s);
  log::ScopedCapture capture;
  {
    KeepAwake guard(power);
    guard.wanted = true;
    guard.busy = true;
    apply(guard);
    EXPECT_TRUE(ombrel::testing::eventually([&] { return logind.held() == 1; }));
  }
  EXPECT_TRUE(logind.lock_released(5s));
  // Only the line from taking the lock is there: the destructor adds no "keep-awake off".
  EXPECT_EQ(capture.sink().messages(log::Level::Info), std::vector<std::string>{"keep-awake on: true"});
}

}  // namespace
}  // namespace ombrel::awake
