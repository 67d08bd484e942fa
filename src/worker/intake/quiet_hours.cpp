#include "worker/intake/quiet_hours.hpp"

#include <chrono>

#include "core/log/log.hpp"
#include "core/time/local_clock_text.hpp"

namespace ombrel::worker {

namespace {

// One or two decimal digits, taken greedily; the value must not pass `max`.
bool take_number(std::string_view& text, std::int64_t max, std::int64_t& out) {
  std::size_t used = 0;
  std::int64_t value = 0;
  while (used < 2 && used < text.size() && text[used] >= '0' && text[used] <= '9') {
    value = value * 10 + (text[used] - '0');
    ++used;
  }
  if (used == 0 || value > max) return false;
  text.remove_prefix(used);
  out = value;
  return true;
}

bool take_colon(std::string_view& text) {
  if (!text.starts_with(':')) return false;
  text.remove_prefix(1);
  return true;
}

// ".digits": the first nine make the nanoseconds.
bool take_fraction(std::string_view& text, std::int64_t& nanos) {
  if (!text.starts_with('.')) return false;
  text.remove_prefix(1);
  std::size_t digits = 0;
  nanos = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    if (digits < 9) nanos = nanos * 10 + (text[digits] - '0');
    ++digits;
  }
  if (digits == 0) return false;
  for (std::size_t scale = digits; scale < 9; ++scale) nanos *= 10;
  text.remove_prefix(digits);
  return true;
}

enum class Format { HoursMinutesSecondsFraction, HoursMinutesSeconds, HoursMinutes };

std::optional<TimeOfDay> parse_with(std::string_view text, Format format) {
  std::int64_t hours = 0, minutes = 0, seconds = 0, nanos = 0;
  if (!take_number(text, 23, hours) || !take_colon(text) || !take_number(text, 59, minutes))
    return std::nullopt;
  if (format != Format::HoursMinutes && (!take_colon(text) || !take_number(text, 60, seconds))) {
    return std::nullopt;
  }
  // The fraction, with its dot, may be left out.
  if (format == Format::HoursMinutesSecondsFraction && text.starts_with('.') && !take_fraction(text, nanos)) {
    return std::nullopt;
  }
  if (!text.empty()) return std::nullopt;
  if (seconds == 60) {
    seconds = 59;
    nanos += 1'000'000'000;
  }
  return TimeOfDay{hours * 3600 + minutes * 60 + seconds, nanos};
}

}  // namespace

std::optional<TimeOfDay> parse_time_of_day(std::string_view text) {
  for (const Format format :
       {Format::HoursMinutesSecondsFraction, Format::HoursMinutesSeconds, Format::HoursMinutes}) {
    if (auto parsed = parse_with(text, format)) return parsed;
  }
  return std::nullopt;
}

namespace {

using LocalTime = date::local_time<std::chrono::nanoseconds>;

// A window's times, when it has both and they parse, and the zone it is judged in (nullptr: UTC).
struct ReadWindow {
  std::optional<TimeOfDay> start;
  std::optional<TimeOfDay> end;
  const date::time_zone* zone = nullptr;
};

std::optional<ReadWindow> read_window(const std::optional<api::QuietHours>& window) {
  if (!window || !window->start || !window->end) return std::nullopt;
  return ReadWindow{parse_time_of_day(*window->start), parse_time_of_day(*window->end),
                    window->timezone ? core::find_time_zone(*window->timezone) : nullptr};
}

LocalTime local_time(const date::time_zone* zone, core::WallTime now) {
  const auto instant = std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
  return zone != nullptr ? zone->to_local(instant) : LocalTime(instant.time_since_epoch());
}

// The first instant after `after` at which the zone's clock reads `local`, if any: a time the clocks repeat
// (an autumn change) is read twice, a time they skip (a spring gap) is the change itself.
std::optional<core::WallTime> utc_time_after(const date::time_zone* zone, LocalTime local,
                                             core::WallTime after) {
  const auto wall = [](auto instant) {
    return std::chrono::time_point_cast<core::WallTime::duration>(instant);
  };
  if (zone == nullptr) {
    const core::WallTime only = wall(date::sys_time<std::chrono::nanoseconds>(local.time_since_epoch()));
    return only > after ? std::optional(only) : std::nullopt;
  }
  for (const auto reading : {date::choose::earliest, date::choose::latest}) {
    const core::WallTime instant = wall(zone->to_sys(local, reading));
    if (instant > after) return instant;
  }
  return std::nullopt;
}

std::chrono::nanoseconds since_midnight(const TimeOfDay& time) {
  return std::chrono::seconds(time.seconds) + std::chrono::nanoseconds(time.nanos);
}

// The first instant after `now` whose local time of day is `time`. The readings day by day, until one comes
// after now: today's second one in a repeated hour, or, from clocks set back over midnight, yesterday's. A
// day's readings come after the day before's.
core::WallTime next_reading(const date::time_zone* zone, const TimeOfDay& time, core::WallTime now) {
  const auto today = std::chrono::floor<std::chrono::days>(local_time(zone, now));
  for (auto day = today - std::chrono::days(1);; day += std::chrono::days(1)) {
    if (auto reading = utc_time_after(zone, day + since_midnight(time), now)) return *reading;
  }
}

}  // namespace

bool in_quiet_window(const std::optional<api::QuietHours>& window, core::WallTime now) {
  const auto read = read_window(window);
  if (!read) return false;
  if (!read->end || !read->start) return true;
  const TimeOfDay start = *read->start;
  const TimeOfDay end = *read->end;
  if (start == end) return false;

  const auto local = local_time(read->zone, now);
  const auto since = local - std::chrono::floor<std::chrono::days>(local);
  const TimeOfDay current{std::chrono::duration_cast<std::chrono::seconds>(since).count(),
                          (since % std::chrono::seconds(1)).count()};
  if (start < end) return start <= current && current < end;
  return current >= start || current < end;
}

std::optional<core::WallTime> quiet_window_end(const std::optional<api::QuietHours>& window,
                                               core::WallTime now) {
  if (!in_quiet_window(window, now)) return std::nullopt;
  return quiet_window_edge(window, now);
}

std::optional<core::WallTime> quiet_window_edge(const std::optional<api::QuietHours>& window,
                                                core::WallTime now) {
  const auto read = read_window(window);
  // Times that do not parse hold the window active until times that do come; equal ones never hold it.
  if (!read || !read->start || !read->end || *read->start == *read->end) return std::nullopt;
  return next_reading(read->zone, in_quiet_window(window, now) ? *read->end : *read->start, now);
}

bool in_quiet_hours(const WorkerState& state) {
  return in_quiet_window(state.intake.quiet_hours,
                         server_now(state.clock->wall_now(), state.run.clock_offset));
}

QuietHoursNow quiet_hours_now(const WorkerState& state) {
  const core::WallTime now = server_now(state.clock->wall_now(), state.run.clock_offset);
  const auto edge = quiet_window_edge(state.intake.quiet_hours, now);
  return {in_quiet_window(state.intake.quiet_hours, now),
          edge ? std::optional(std::chrono::duration_cast<core::Duration>(*edge - now)) : std::nullopt};
}

std::optional<core::Duration> quiet_hours_left(const WorkerState& state) {
  const core::WallTime now = server_now(state.clock->wall_now(), state.run.clock_offset);
  const auto end = quiet_window_end(state.intake.quiet_hours, now);
  if (!end) return std::nullopt;
  return std::chrono::duration_cast<core::Duration>(*end - now);
}

void warn_about_quiet_hours(const std::optional<api::QuietHours>& window) {
  if (!window) return;
  if (window->start && window->end &&
      (!parse_time_of_day(*window->start) || !parse_time_of_day(*window->end))) {
    log::warn(log::target::kWorker,
              "quiet hours could not be parsed (start={} end={}); treating the window as ACTIVE (no new "
              "fills) until this is fixed",
              *window->start, *window->end);
  }
  if (window->timezone && core::find_time_zone(*window->timezone) == nullptr) {
    log::warn(log::target::kWorker, "quiet hours time zone {} is unknown; judging the window in UTC",
              *window->timezone);
  }
}

}  // namespace ombrel::worker
