// The bound on reloading a page whose web process keeps ending.
#include "platform/reload_budget.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/runtime/manual_clock.hpp"

namespace ombrel::platform {
namespace {

using namespace std::chrono_literals;

// Whether each of `deaths` deaths, `apart` from the one before, is reloaded: 'r' reloaded, 'x' given up.
std::string answers(core::Duration apart, int deaths) {
  core::ManualClock clock;
  ReloadBudget budget(clock, 3, 60s);
  std::string seen;
  for (int death = 0; death < deaths; ++death) {
    if (death > 0) clock.advance(apart);
    seen += budget.take() ? 'r' : 'x';
  }
  return seen;
}

TEST(ReloadBudget, ReloadsAFewTimesWithinTheStretchAndGivesUpPastThat) {
  struct Case {
    const char* name;
    core::Duration apart;
    int deaths;
    const char* expected;
  };
  const Case cases[] = {
      {"at once", 0s, 5, "rrrxx"},
      {"a second apart", 1s, 5, "rrrxx"},
      // The fourth comes 57 s after the first: still within the minute.
      {"19 s apart", 19s, 4, "rrrx"},
      // Each death comes when the oldest of the three before it has left the minute.
      {"20 s apart", 20s, 8, "rrrrrrrr"},
      {"now and then", 10min, 6, "rrrrrr"},
  };
  for (const Case& c : cases) EXPECT_EQ(answers(c.apart, c.deaths), c.expected) << c.name;
}

TEST(ReloadBudget, AGivenUpPageIsReloadedOnceItsOldestReloadLeavesTheStretch) {
  core::ManualClock clock;
  ReloadBudget budget(clock, 3, 60s);
  ASSERT_TRUE(budget.take());
  clock.advance(30s);
  ASSERT_TRUE(budget.take());
  ASSERT_TRUE(budget.take());
  clock.advance(29s);
  EXPECT_FALSE(budget.take()) << "59 s after the first of three reloads";
  clock.advance(1s);
  EXPECT_TRUE(budget.take()) << "the first reload is a minute old";
  EXPECT_FALSE(budget.take()) << "the other two are still within the minute";
}

TEST(ReloadBudget, RefillingGivesTheWholeBudgetBack) {
  core::ManualClock clock;
  ReloadBudget budget(clock, 3, 60s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(budget.take());
  ASSERT_FALSE(budget.take());
  budget.refill();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.take()) << "reload " << i + 1 << " after the refill";
  EXPECT_FALSE(budget.take());
}

}  // namespace
}  // namespace ombrel::platform
