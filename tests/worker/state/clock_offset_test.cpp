#include "worker/state/clock_offset.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "core/runtime/manual_clock.hpp"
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
    core::ManualClock clock(local);
    ClockOffset offset;
    set_clock_offset(offset, clock, server);
    EXPECT_EQ(server_now(local, offset), at(server)) << server;
    // Read later on the local clock, the estimate moves with it.
    EXPECT_EQ(server_now(local + 5s, offset), at(server) + 5s) << server;
  }
}

TEST(SetClockOffset, ATextThatIsNoTimeLeavesTheOffset) {
  core::ManualClock clock(at("2030-01-01T00:00:00Z"));
  ClockOffset offset;
  set_clock_offset(offset, clock, "2030-01-01T00:00:07Z");
  const ClockOffset measured = offset;
  clock.advance(1s);
  set_clock_offset(offset, clock, "yesterday");
  EXPECT_EQ(offset, measured);
}

// An instant of this computer's monotonic clock, before or after the measurement, on the server's clock:
// the wall clock's steps since (a time sync, the person setting it) change nothing.
TEST(ServerTimeAt, CountsFromTheMeasurementOnTheMonotonicClock) {
  core::ManualClock clock(at("2030-01-01T00:00:00Z"));
  const core::MonoTime before = clock.now();
  clock.advance(10min);
  ClockOffset offset;
  EXPECT_EQ(server_time_at(offset, before), std::nullopt) << "nothing to count from before a measurement";
  set_clock_offset(offset, clock, "2030-01-01T01:10:00Z");  // this computer is an hour behind
  clock.set_wall(at("2030-01-01T01:10:00Z"));               // then synced
  clock.advance(5min);
  EXPECT_EQ(server_time_at(offset, before), at("2030-01-01T01:00:00Z"));
  EXPECT_EQ(server_time_at(offset, clock.now()), at("2030-01-01T01:15:00Z"));
}

// On the boot-time clock, the time the computer slept between an instant and the measurement counts too:
// a removal made before an eight-hour sleep lies eight hours and more before the first answer after it.
TEST(ServerTimeAt, CountsTheTimeAsleepOnTheBootTimeClock) {
  core::ManualClock clock(at("2030-01-01T00:00:00Z"));
  const core::BootTime before = clock.boot_now();
  const core::MonoTime mono_before = clock.now();
  clock.suspend(8h);
  clock.advance(1min);
  ClockOffset offset;
  EXPECT_EQ(server_time_at(offset, before), std::nullopt);
  set_clock_offset(offset, clock, "2030-01-01T09:01:00Z");  // an hour behind
  clock.set_wall(at("2030-01-01T09:01:00Z"));               // then synced
  clock.suspend(2h);
  EXPECT_EQ(server_time_at(offset, before), at("2030-01-01T01:00:00Z"));
  EXPECT_EQ(server_time_at(offset, clock.boot_now()), at("2030-01-01T11:01:00Z"));
  // The monotonic clock stood still while the computer slept.
  EXPECT_EQ(server_time_at(offset, mono_before), at("2030-01-01T09:00:00Z"));
}

// Equal offsets are one measurement: the same value measured at another moment, or not measured at all,
// differs.
TEST(ClockOffsetEquality, TakesTheMeasurementIntoAccount) {
  core::ManualClock clock(at("2030-01-01T00:00:00Z"));
  ClockOffset first;
  set_clock_offset(first, clock, "2030-01-01T00:00:07Z");
  clock.advance(1min);
  ClockOffset again;
  set_clock_offset(again, clock, "2030-01-01T00:01:07Z");
  EXPECT_EQ(first.shift(), again.shift());
  EXPECT_NE(first, again);
  EXPECT_NE(first, (ClockOffset{7, 0}));
  EXPECT_EQ(first, first);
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
