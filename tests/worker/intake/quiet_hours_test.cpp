#include "worker/intake/quiet_hours.hpp"

#include <date/date.h>
#include <gtest/gtest.h>

#include "core/runtime/manual_clock.hpp"
#include "core/time/local_clock_text.hpp"

namespace ombrel::worker {
namespace {

using namespace std::chrono_literals;
using date::operator""_y;

TEST(QuietHours, TimesOfDayReadWithTheThreeFormatsAndNothingElse) {
  struct Case {
    std::string_view text;
    std::optional<TimeOfDay> time;
  };
  const Case cases[] = {
      {"09:00:30.5", TimeOfDay{32430, 500'000'000}},
      {"09:00:30", TimeOfDay{32430, 0}},
      {"09:00", TimeOfDay{32400, 0}},
      {"9:05", TimeOfDay{32700, 0}},
      {"00:00", TimeOfDay{0, 0}},
      {"23:59:59.999999999", TimeOfDay{86399, 999'999'999}},
      {"12:00:00.1234567891", TimeOfDay{43200, 123'456'789}},
      {"23:59:60", TimeOfDay{86399, 1'000'000'000}},
      {"08h00", std::nullopt},
      {"24:00", std::nullopt},
      {"25:00", std::nullopt},
      {"09:60", std::nullopt},
      {"09:00:61", std::nullopt},
      {"123:00", std::nullopt},
      {"09:00:30.", std::nullopt},
      {"09:00.5", std::nullopt},
      {" 09:00", std::nullopt},
      {"09:00 ", std::nullopt},
      {"", std::nullopt},
      {"-1:00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_time_of_day(c.text), c.time) << c.text;
}

// The UTC instant of a local date and time in a zone.
core::WallTime at(std::string_view zone, date::year_month_day day, std::chrono::seconds time) {
  const auto local = date::local_days{day} + time;
  return core::find_time_zone(zone)->to_sys(local, date::choose::earliest);
}

core::WallTime utc(date::year_month_day day, std::chrono::nanoseconds time) {
  return date::sys_days{day} + time;
}

TEST(QuietHours, WindowsHoldTheirStartNotTheirEndAndRunOverMidnight) {
  const api::QuietHours night{"22:00", "07:00", "America/New_York"};
  const api::QuietHours office{"09:00", "17:00", std::nullopt};
  const auto day = 2025_y / 6 / 10;
  struct Case {
    const char* name;
    std::optional<api::QuietHours> window;
    core::WallTime now;
    bool quiet;
  };
  const Case cases[] = {
      {"night, 23:30 in New York", night, at("America/New_York", day, 23h + 30min), true},
      {"night, 06:59", night, at("America/New_York", day, 6h + 59min), true},
      {"night, 07:00", night, at("America/New_York", day, 7h), false},
      {"night, noon", night, at("America/New_York", day, 12h), false},
      {"night, 23:30 UTC is 19:30 there", night, utc(day, 23h + 30min), false},
      {"office, 09:00 exactly", office, utc(day, 9h), true},
      {"office, 17:00 exactly", office, utc(day, 17h), false},
      {"office, a nanosecond before 17:00", office, utc(day, 17h - 1ns), true},
      {"office, 08:59:59.5", office, utc(day, 9h - 500ms), false},
      {"empty window", api::QuietHours{"08:00", "08:00", std::nullopt}, utc(day, 8h), false},
      {"no end", api::QuietHours{"08:00", std::nullopt, std::nullopt}, utc(day, 9h), false},
      {"no start", api::QuietHours{std::nullopt, "08:00", std::nullopt}, utc(day, 7h), false},
      {"no window", std::nullopt, utc(day, 9h), false},
      {"unreadable start", api::QuietHours{"08h00", "09:00", std::nullopt}, utc(day, 12h), true},
      {"unreadable end", api::QuietHours{"08:00", "9 o'clock", std::nullopt}, utc(day, 1h), true},
      {"unknown zone is UTC", api::QuietHours{"09:00", "17:00", "Mars/Olympus"}, utc(day, 16h), true},
      {"unknown zone is UTC, after", api::QuietHours{"09:00", "17:00", "Mars/Olympus"}, utc(day, 17h), false},
      {"names match exactly", api::QuietHours{"09:00", "17:00", "europe/berlin"}, utc(day, 16h + 30min),
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(in_quiet_window(c.window, c.now), c.quiet) << c.name;
}

TEST(QuietHours, TheZonesOffsetAtThatInstantCountsAcrossDaylightSavingChanges) {
  // New York springs forward on 2025-03-09 (02:00 EST becomes 03:00 EDT).
  const api::QuietHours morning{"22:00", "07:00", "America/New_York"};
  EXPECT_TRUE(in_quiet_window(morning, utc(2025_y / 3 / 8, 11h)));   // 06:00 EST
  EXPECT_FALSE(in_quiet_window(morning, utc(2025_y / 3 / 9, 11h)));  // 07:00 EDT
  EXPECT_TRUE(in_quiet_window(morning, utc(2025_y / 3 / 9, 10h + 59min)));
  // Berlin falls back on 2025-10-26 (03:00 CEST becomes 02:00 CET): 02:15 happens twice, 02:45 once.
  const api::QuietHours small_hours{"01:00", "02:30", "Europe/Berlin"};
  EXPECT_TRUE(in_quiet_window(small_hours, utc(2025_y / 10 / 26, 15min)));        // 02:15 CEST
  EXPECT_FALSE(in_quiet_window(small_hours, utc(2025_y / 10 / 26, 45min)));       // 02:45 CEST
  EXPECT_TRUE(in_quiet_window(small_hours, utc(2025_y / 10 / 26, 1h + 15min)));   // 02:15 CET
  EXPECT_FALSE(in_quiet_window(small_hours, utc(2025_y / 10 / 26, 1h + 30min)));  // 02:30 CET
}

// A window's next edge is the next instant whose local time of day is its end while it holds now (the end to
// wait for), else its start, across midnight and the zone's daylight-saving changes: after now, the window
// as it is now up to it and not at it. Times that do not parse, or a start equal to the end, have none.
TEST(QuietHours, AWindowsNextEdgeIsTheNextLocalTimeOfItsEndInsideItAndOfItsStartOutside) {
  const api::QuietHours night{"22:00", "07:00", "America/New_York"};
  const auto day = 2025_y / 6 / 10;
  struct Case {
    const char* name;
    std::optional<api::QuietHours> window;
    core::WallTime now;
    std::optional<core::WallTime> edge;
  };
  const Case cases[] = {
      {"before midnight", night, at("America/New_York", day, 23h + 30min),
       at("America/New_York", 2025_y / 6 / 11, 7h)},
      {"after midnight", night, at("America/New_York", day, 6h + 59min), at("America/New_York", day, 7h)},
      {"at its end", night, at("America/New_York", day, 7h), at("America/New_York", day, 22h)},
      {"a start after midnight, before it", api::QuietHours{"01:00", "05:00", std::nullopt}, utc(day, 23h),
       utc(2025_y / 6 / 11, 1h)},
      {"a start equal to its end", api::QuietHours{"01:00", "01:00", std::nullopt}, utc(day, 0h),
       std::nullopt},
      {"no window", std::nullopt, utc(day, 0h), std::nullopt},
      // New York springs forward on 2025-03-09: 02:30 does not happen there that night; 03:00 EDT does.
      {"a start the clocks skip", api::QuietHours{"02:30", "05:00", "America/New_York"},
       utc(2025_y / 3 / 9, 6h), utc(2025_y / 3 / 9, 7h)},
      // Berlin falls back on 2025-10-26 at 01:00 UTC: 02:00 to 03:00 happens twice. Ended at the first 02:20,
      // the window begins again at the second 02:10.
      {"a start the clocks repeat", api::QuietHours{"02:10", "02:20", "Europe/Berlin"},
       utc(2025_y / 10 / 26, 25min), utc(2025_y / 10 / 26, 1h + 10min)},
      {"in UTC, to the nanosecond", api::QuietHours{"09:00", "17:00:00.25", std::nullopt}, utc(day, 16h),
       utc(day, 17h + 250ms)},
      {"unreadable end", api::QuietHours{"08:00", "9 o'clock", std::nullopt}, utc(day, 1h), std::nullopt},
      // New York springs forward on 2025-03-09: 02:30 does not happen there that night; 03:00 EDT does.
      {"an end the clocks skip", api::QuietHours{"22:00", "02:30", "America/New_York"},
       utc(2025_y / 3 / 9, 6h + 30min), utc(2025_y / 3 / 9, 7h)},
      // Berlin falls back on 2025-10-26 at 01:00 UTC (03:00 CEST becomes 02:00 CET): 02:00 to 03:00
      // happens twice. In its first pass the window ends at the first 02:30, in its second at the second.
      {"an end the clocks repeat, first pass", api::QuietHours{"01:00", "02:30", "Europe/Berlin"},
       utc(2025_y / 10 / 26, 15min), utc(2025_y / 10 / 26, 30min)},
      {"an end the clocks repeat, second pass", api::QuietHours{"01:00", "02:30", "Europe/Berlin"},
       utc(2025_y / 10 / 26, 1h + 15min), utc(2025_y / 10 / 26, 1h + 30min)},
      {"over midnight to an end the clocks repeat, second pass",
       api::QuietHours{"22:00", "02:30", "Europe/Berlin"}, utc(2025_y / 10 / 26, 1h + 15min),
       utc(2025_y / 10 / 26, 1h + 30min)},
      // At 02:40 CEST the end of the day's window is past, yet the clocks read 02:30 once more that night.
      {"an end passed that the clocks read again", api::QuietHours{"02:35", "02:30", "Europe/Berlin"},
       utc(2025_y / 10 / 26, 40min), utc(2025_y / 10 / 26, 1h + 30min)},
      {"an ordinary day in Berlin", api::QuietHours{"01:00", "02:30", "Europe/Berlin"},
       utc(2025_y / 10 / 27, 1h + 15min), utc(2025_y / 10 / 27, 1h + 30min)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool inside = in_quiet_window(c.window, c.now);
    const auto edge = quiet_window_edge(c.window, c.now);
    EXPECT_EQ(edge, c.edge);
    EXPECT_EQ(quiet_window_end(c.window, c.now), inside ? c.edge : std::nullopt);
    if (!edge) continue;
    EXPECT_GT(*edge, c.now);
    EXPECT_EQ(in_quiet_window(c.window, *edge - 1ns), inside);
    EXPECT_NE(in_quiet_window(c.window, *edge), inside);
  }
}

TEST(QuietHours, NowIsThisComputersClockPlusTheServersOffset) {
  core::ManualClock clock(utc(2025_y / 6 / 10, 16h + 57min + 59s));
  WorkerState state;
  state.clock = &clock;
  state.intake.quiet_hours = api::QuietHours{"09:00", "17:00", "UTC"};
  state.run.clock_offset = ClockOffset{120, 0};
  EXPECT_TRUE(in_quiet_hours(state));
  clock.advance(1s);  // 16:58 here is 17:00 on the server
  EXPECT_FALSE(in_quiet_hours(state));
  state.run.clock_offset = ClockOffset{-1, -500'000'000};
  EXPECT_TRUE(in_quiet_hours(state));
  EXPECT_EQ(quiet_hours_left(state), 2min + 1500ms);
}

}  // namespace
}  // namespace ombrel::worker
