/*
 * Drives the keep-awake guard against a fake power manager and checks what is held, counted and
 * logged. The tests set the wanted and busy flags by hand, and apply() then brings the held
 * assertion in line with them. The fake is declared before the guard, so it outlives it and can
 * still count the release made when the guard is dropped.
 */
#include "awake/keep_awake.hpp"

#include <gtest/gtest.h>

#include "core/log/capture_sink.hpp"
#include "fakes/platform/fake_services.hpp"

namespace ombrel::awake {
namespace {

using platform::fakes::FakePowerManager;

struct Step {
  const char* what;
  bool wanted;
  bool busy;
  int held_after;
  const char* line;  // the info line this step writes, or nullptr for none
};

TEST(KeepAwake, AssertionIsHeldExactlyWhileWantedAndBusy) {
  // The rows run in order on one guard, so a row starts from what the row before it left. A row
  // with a line changes the state; a row with nullptr must neither take nor release.
  const Step steps[] = {
      {"start: wanted, no work", true, false, 0, nullptr},
      {"work arrives", true, true, 1, "keep-awake on: true"},
      {"still working", true, true, 1, nullptr},
      {"the setting goes off", false, true, 0, "keep-awake off"},
      {"off with work: nothing taken", false, true, 0, nullptr},
      {"on again while working: taken at once", true, true, 1, "keep-awake on: true"},
      {"work ends", true, false, 0, "keep-awake off"},
      {"no work, setting off", false, false, 0, nullptr},
  };
  FakePowerManager power;
  KeepAwake guard(power);
  for (const auto& step : steps) {
    // A new capture for each step, so the record count below covers this apply() alone.
    log::ScopedCapture capture;
    guard.wanted = step.wanted;
    guard.busy = step.busy;
    apply(guard);
    EXPECT_EQ(power.counts().held, step.held_after) << step.what;
    EXPECT_EQ(guard.held != nullptr, step.held_after == 1) << step.what;
    const auto records = capture.sink().records();
    if (step.line == nullptr) {
      EXPECT_TRUE(records.empty()) << step.what;
    } else {
      ASSERT_EQ(records.size(), 1U) << step.what;
      EXPECT_EQ(records[0].message, step.line) << step.what;
      EXPECT_EQ(records[0].target, "ombrel_worker_lib::awake");
    }
  }
  // Five rows have work, but the assertion is taken just for the two that turn it on.
  EXPECT_EQ(power.counts().taken, 2);
  EXPECT_EQ(power.reasons().front(), "Ombrel worker is applying to jobs");
}

TEST(KeepAwake, FailedTakeIsLoggedAndRetriedByTheNextCall) {
  FakePowerManager power;
  KeepAwake guard(power);
  guard.wanted = true;
  guard.busy = true;
  power.fail_take_with("no logind");
  {
    log::ScopedCapture capture;
    apply(guard);
    EXPECT_TRUE(capture.sink().contains("could not take a power assertion (no logind)"));
    EXPECT_TRUE(capture.sink().contains("keep-awake on: false"));
  }
  // Neither flag changes before the next apply(), so the retry depends on held staying null after
  // a failed take.
  EXPECT_EQ(guard.held, nullptr);
  power.fail_take_with("");
  apply(guard);
  EXPECT_EQ(power.counts().held, 1);
}

TEST(KeepAwake, FailedReleaseCountsAsReleasedAndTheGuardReleasesOnDrop) {
  FakePowerManager power;
  {
    KeepAwake guard(power);
    guard.wanted = true;
    guard.busy = true;
    apply(guard);
    power.fail_release_with("bus gone");
    log::ScopedCapture capture;
    guard.busy = false;
    apply(guard);
    EXPECT_TRUE(capture.sink().contains("power assertion release returned bus gone"));
    EXPECT_TRUE(capture.sink().contains("keep-awake off"));
    EXPECT_EQ(guard.held, nullptr);
    guard.busy = true;
    apply(guard);
  }
  // Dropping the guard gave the second assertion back.
  EXPECT_EQ(power.counts().held, 0);
  // One is the release that reported an error, which the fake counts too; the other came from the
  // drop.
  EXPECT_EQ(power.counts().released, 2);
}

}  // namespace
}  // namespace ombrel::awake
