// Quiet hours: a daily window of local time, in an IANA zone, in which the worker starts no new fills.
//
//   in_quiet_hours(state)               the hold runner's gate (worker-state lock held)
//   quiet_hours_left(state)             how long that gate holds on, for the runner's wait
//   quiet_hours_now(state)              the gate and when it next opens or closes, at one reading
//   parse_time_of_day("22:00")          "%H:%M:%S%.f", "%H:%M:%S" or "%H:%M", tried in this order
//
// A window whose start or end does not parse is active all day: no new fills until the account sends
// times that do. A zone the time-zone database does not know, or none, means UTC. The warnings about
// either are written once, when the settings are applied. "Now" is this computer's UTC time plus the clock
// offset, so the window follows the server's clock.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

#include "api/state_records.hpp"
#include "core/runtime/clock.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// Seconds since midnight and the fraction of the second; a leap second (":60") reads as 59 s and a
// fraction of one second or more.
struct TimeOfDay {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;

  auto operator<=>(const TimeOfDay&) const = default;
};

// Hours 0 to 23, minutes 0 to 59, seconds 0 to 60, each one or two digits; a fraction of one digit or
// more (digits past the ninth are read and dropped). Nothing else, and nothing around it.
std::optional<TimeOfDay> parse_time_of_day(std::string_view text);

// Whether `window` holds the moment `now` (UTC).
bool in_quiet_window(const std::optional<api::QuietHours>& window, core::WallTime now);

// When the window that holds `now` ends (UTC): the first instant after `now` whose local time of day is
// the window's end. None when `now` is outside the window, or when it has no end (a time that does not
// parse holds it active).
std::optional<core::WallTime> quiet_window_end(const std::optional<api::QuietHours>& window,
                                               core::WallTime now);

// When the window next begins or ends after `now` (UTC), whichever comes first: its end while it holds
// `now`, else the first instant after `now` whose local time of day is its start. None when it never
// changes: no window, a start equal to its end, or a time that does not parse.
std::optional<core::WallTime> quiet_window_edge(const std::optional<api::QuietHours>& window,
                                                core::WallTime now);

// The window of the worker state at this computer's UTC time plus the clock offset.
bool in_quiet_hours(const WorkerState& state);
// How long that window holds on; none outside it, or when it has no end.
std::optional<core::Duration> quiet_hours_left(const WorkerState& state);

// The window at one reading of the clock: whether it holds, and how long until it next begins or ends.
struct QuietHoursNow {
  bool quiet = false;
  std::optional<core::Duration> edge_in;  // none: it never changes
};
QuietHoursNow quiet_hours_now(const WorkerState& state);

// The warnings of a window as it is stored: times that do not parse (the window is then active all day)
// and a zone the database does not know (judged in UTC). Written once, when the settings are applied.
void warn_about_quiet_hours(const std::optional<api::QuietHours>& window);

}  // namespace ombrel::worker
