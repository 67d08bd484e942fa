#include "worker/state/clock_offset.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "core/time/rfc3339.hpp"

namespace ombrel::worker {
namespace {

using namespace std::chrono_literals;

core::WallTime at(std::string_view text) { return core::WallTime(core::parse_rfc3339(text).value()); }

TEST(ServerNow, ShiftsTheLocalTimeByTheOffsetAndSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const core::WallTime local = at("2030-01-01T00:00:00Z");
  struct Case {
    const char* name;
    ClockOffset offset;
    core::WallTime expected;
  };
  const Case cases[] = {
      {"none", {}, local},
      {"ahead", {120, 250'000'000}, at("2030-01-01T00:02:00.25Z")},
      {"behind", {-1, -500'000'000}, at("2029-12-31T23:59:58.5Z")},
      {"far ahead", {kMax, 999'999'999}, core::WallTime(std::chrono::nanoseconds(kMax))},
  };
  for (const auto& c : cases) EXPECT_EQ(server_now(local, c.offset), c.expected) << c.name;
}

TEST(ServerNow, ReadsBackTheServerClockThatSetTheOffset) {
  const core::WallTime local = at("2030-01-01T00:00:00Z");
  for (const auto* server :
       {"2030-01-01T00:29:00Z", "2029-12-31T23:59:58.5Z", "2030-01-01T00:00:00.000000001Z"}) {
    ClockOffset offset;
    set_clock_offset(offset, local, server);
    EXPECT_EQ(server_now(local, offset), at(server)) << server;
    // Read later on the local clock, the estimate moves with it.
    EXPECT_EQ(server_now(local + 5s, offset), at(server) + 5s) << server;
  }
}

TEST(SetClockOffset, ATextThatIsNoTimeLeavesTheOffset) {
  ClockOffset offset{7, 1};
  set_clock_offset(offset, at("2030-01-01T00:00:00Z"), "yesterday");
  EXPECT_EQ(offset, (ClockOffset{7, 1}));
}

TEST(MovedASecond, OnlyReadingsASecondOrMoreApartCount) {
  struct Case {
    ClockOffset before;
    ClockOffset after;
    bool moved;
  };
  const Case cases[] = {
      {{0, 0}, {0, 999'999'999}, false},
      {{0, 0}, {1, 0}, true},
      {{0, 500'000'000}, {1, 400'000'000}, false},  // 0.9 s across a whole second
      {{0, 0}, {-1, 0}, true},
      {{0, 0}, {0, -999'999'999}, false},
      {{-3, -200'000'000}, {-2, -200'000'000}, true},
      {{5, 0}, {5, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(moved_a_second(c.before, c.after), c.moved)
        << c.before.seconds << "." << c.before.nanos << " to " << c.after.seconds << "." << c.after.nanos;
    EXPECT_EQ(moved_a_second(c.after, c.before), c.moved);
  }
}

}  // namespace
}  // namespace ombrel::worker
