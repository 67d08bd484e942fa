/*
 * Converts between RFC 3339 text and UTC time points. The parser eats the text from the front
 * through two small helpers, each of which removes what it matched, then checks ranges, builds the
 * local time and subtracts the offset. The formatter splits a time into a day and a time of day
 * and picks the shortest of three fraction widths.
 */
#include "config/text_forms.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace ombrel::config {
namespace {

// Takes exactly count digits, with no sign or space. On failure both text and out stay as they
// were.
bool take_digits(std::string_view& text, std::size_t count, int& out) {
  if (text.size() < count) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  text.remove_prefix(count);
  return true;
}

bool take_char(std::string_view& text, std::string_view allowed) {
  if (text.empty() || allowed.find(text.front()) == std::string_view::npos) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The order of these calls is the grammar: each one continues where the last stopped, and the
  // first mismatch ends the chain.
  if (!take_digits(text, 4, year) || !take_char(text, "-") || !take_digits(text, 2, month) ||
      !take_char(text, "-") || !take_digits(text, 2, day) || !take_char(text, "Tt ") ||
      !take_digits(text, 2, hour) || !take_char(text, ":") || !take_digits(text, 2, minute) ||
      !take_char(text, ":") || !take_digits(text, 2, second)) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  if (!text.empty() && text.front() == '.') {
    text.remove_prefix(1);
    std::size_t digits = 0;
    while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
      // Digits past nanoseconds are dropped.
      if (digits < 9) nanos = nanos * 10 + (text.front() - '0');
      ++digits;
      text.remove_prefix(1);
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" gives 5 after one digit, and eight more
    // steps make it 500000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  // An offset is required; a time without "Z" or a signed offset is refused below.
  if (take_char(text, "Zz")) {
    // UTC
  } else if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    const int sign = text.front() == '-' ? -1 : 1;
    text.remove_prefix(1);
    int offset_hours = 0, offset_mins = 0;
    if (!take_digits(text, 2, offset_hours) || !take_char(text, ":") || !take_digits(text, 2, offset_mins) ||
        offset_hours > 23 || offset_mins > 59) {
      return std::nullopt;
    }
    offset_minutes = sign * (offset_hours * 60 + offset_mins);
  } else {
    return std::nullopt;
  }
  // Anything left over, even a space, makes the whole text invalid.
  if (!text.empty()) return std::nullopt;

  // Built unchecked; ok() below refuses a day the month does not have, such as 30 February.
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // A leap second (":60") is read as the last second of its minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // The fraction is kept, so 23:59:60.5 becomes 23:59:59.5.
  if (second == 60) second = 59;
  const auto local = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                     std::chrono::seconds(second) + std::chrono::nanoseconds(nanos);
  // The offset says how far local time is ahead of UTC, so it is subtracted: 12:00 at +02:00 is
  // 10:00Z, and 12:00 at -05:30 is 17:30Z.
  return std::chrono::time_point_cast<UtcTime::duration>(local - std::chrono::minutes(offset_minutes));
}

std::string format_rfc3339(UtcTime time) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  // Rounds down, not toward zero, so a time before 1970 keeps a positive time of day: one
  // nanosecond before the epoch falls at the end of 1969-12-31.
  const auto days = std::chrono::floor<std::chrono::days>(since);
  const std::chrono::year_month_day date{std::chrono::sys_days(days)};
  const std::chrono::hh_mm_ss clock{since - days};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const auto nanos = clock.subseconds().count();
  if (nanos != 0) {
    // Tries the coarsest unit first: 500000000 gives ".500", 250000 gives ".000250" and 1500 needs
    // all nine digits, ".000001500".
    if (nanos % 1'000'000 == 0) {
      text += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      text += fmt::format(".{:06}", nanos / 1'000);
    } else {
      text += fmt::format(".{:09}", nanos);
    }
  }
  text += 'Z';
  return text;
}

}  // namespace ombrel::config
