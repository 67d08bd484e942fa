/*
 * Converts between RFC 3339 text and nanosecond UTC time points. Parsing moves one Reader over the
 * text from left to right, and the first mismatch ends it with a message. Calendar and clock
 * ranges are checked once the whole text has matched, and the sum is then made in 128 bits.
 * Formatting goes the other way, splitting the signed count into days, seconds and a fraction that
 * are rounded down.
 */
#include "core/time/rfc3339.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "core/saturating.hpp"

namespace ombrel::core {

namespace {

using std::chrono::nanoseconds;

// A cursor over borrowed text, which must outlive it. At the end peek() gives NUL, which is no
// digit and none of the expected characters, so cut-off text fails like a wrong character. skip()
// checks no bound: call it only after peek() has matched something.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return position_ == text_.size(); }
  std::size_t position() const { return position_; }
  char peek() const { return at_end() ? '\0' : text_[position_]; }
  void skip() { ++position_; }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Exactly `count` digits as a number, or nothing.
  std::expected<int, std::string> digits(int count, std::string_view what) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      // The offset in the message is that of the first bad character, not the start of the field:
      // "20x5" fails at offset 2.
      if (!is_digit(peek())) return fail(fmt::format("expected the {} as {} digits", what, count));
      value = value * 10 + (peek() - '0');
      skip();
    }
    return value;
  }

  std::expected<void, std::string> literal(char expected) {
    if (peek() != expected) return fail(fmt::format("expected '{}'", expected));
    skip();
    return {};
  }

  std::unexpected<std::string> fail(std::string_view why) const {
    return std::unexpected(fmt::format("invalid RFC 3339 time: {} at offset {}", why, position_));
  }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

std::unexpected<std::string> invalid(std::string_view why) {
  return std::unexpected(fmt::format("invalid RFC 3339 time: {}", why));
}

}  // namespace

std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text) {
  Reader in(text);
  const auto year = in.digits(4, "year");
  if (!year) return std::unexpected(year.error());
  if (auto ok = in.literal('-'); !ok) return std::unexpected(ok.error());
  const auto month = in.digits(2, "month");
  if (!month) return std::unexpected(month.error());
  if (auto ok = in.literal('-'); !ok) return std::unexpected(ok.error());
  const auto day = in.digits(2, "day");
  if (!day) return std::unexpected(day.error());
  if (in.peek() != 'T' && in.peek() != 't' && in.peek() != ' ') return in.fail("expected 'T'");
  in.skip();
  const auto hour = in.digits(2, "hour");
  if (!hour) return std::unexpected(hour.error());
  if (auto ok = in.literal(':'); !ok) return std::unexpected(ok.error());
  const auto minute = in.digits(2, "minute");
  if (!minute) return std::unexpected(minute.error());
  if (auto ok = in.literal(':'); !ok) return std::unexpected(ok.error());
  const auto second = in.digits(2, "second");
  if (!second) return std::unexpected(second.error());

  std::int64_t fraction_ns = 0;
  if (in.peek() == '.') {
    in.skip();
    if (!Reader::is_digit(in.peek())) return in.fail("expected a digit after '.'");
    int kept = 0;
    // Digits after the ninth are still consumed, so that the zone mark comes next, but they no
    // longer change the value.
    while (Reader::is_digit(in.peek())) {
      if (kept < 9) {
        fraction_ns = fraction_ns * 10 + (in.peek() - '0');
        ++kept;
      }
      in.skip();
    }
    // Scales a short fraction up to nanoseconds: ".5" leaves 5 with one digit kept, and eight more
    // factors of ten make 500'000'000.
    for (; kept < 9; ++kept) fraction_ns *= 10;
  }

  int offset_minutes = 0;
  if (in.peek() == 'Z' || in.peek() == 'z') {
    in.skip();
  } else if (in.peek() == '+' || in.peek() == '-') {
    const int sign = in.peek() == '-' ? -1 : 1;
    in.skip();
    const auto offset_hour = in.digits(2, "offset hour");
    if (!offset_hour) return std::unexpected(offset_hour.error());
    if (auto ok = in.literal(':'); !ok) return std::unexpected(ok.error());
    const auto offset_minute = in.digits(2, "offset minute");
    if (!offset_minute) return std::unexpected(offset_minute.error());
    if (*offset_hour > 23 || *offset_minute > 59) return invalid("offset out of range");
    // The sign covers hours and minutes together: "-05:30" is -330, not -300 + 30.
    offset_minutes = sign * (*offset_hour * 60 + *offset_minute);
  } else {
    return in.fail("expected 'Z' or an offset");
  }
  if (!in.at_end()) return in.fail("unexpected text after the time");

  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // This must come before the conversion to sys_days, whose result is unspecified for a month such
  // as 13. It also refuses 29 February outside leap years.
  if (!date.ok()) return invalid(fmt::format("no such date {:04}-{:02}-{:02}", *year, *month, *day));
  // Second 60 is let through here for any minute, not just the last of a day.
  if (*hour > 23 || *minute > 59 || *second > 60) {
    return invalid(fmt::format("no such time of day {:02}:{:02}:{:02}", *hour, *minute, *second));
  }
  int whole_second = *second;
  // A written fraction is replaced too, so "23:59:60" and "23:59:60.5" read as the same instant
  // and neither spills into the next day.
  if (whole_second == 60) {
    whole_second = 59;
    fraction_ns = 999'999'999;
  }

  const Int128 days = std::chrono::sys_days(date).time_since_epoch().count();
  // Local time is UTC plus the offset, so the offset is subtracted: 20:00 at -05:30 is 72'000 +
  // 19'800 = 91'800 seconds, which is 01:30 on the next day.
  const Int128 seconds = days * 86'400 + *hour * 3'600 + *minute * 60 + whole_second - offset_minutes * 60;
  const Int128 total = seconds * 1'000'000'000 + fraction_ns;
  // Clamping changes just the values that do not fit in 64 bits, so a difference means out of
  // range. Year 9999 is a valid date but ends here.
  if (total != widen(clamp_to<std::int64_t>(total))) return invalid("the time is out of the supported range");
  return UtcTime(nanoseconds(static_cast<std::int64_t>(total)));
}

std::string format_rfc3339(UtcTime time, UtcMark mark, Fraction fraction) {
  // Split by hand rather than through std::chrono::floor, whose day arithmetic overflows near the ends of
  // the nanosecond range.
  const std::int64_t count = time.time_since_epoch().count();
  std::int64_t seconds = count / 1'000'000'000;
  std::int64_t sub = count % 1'000'000'000;
  // Division truncates toward zero, so a count before 1970 leaves a negative remainder; borrowing
  // one second makes it positive. A count of -1 becomes second -1 with 999'999'999 ns, and the
  // same step for days below gives 1969-12-31T23:59:59.
  if (sub < 0) {
    sub += 1'000'000'000;
    --seconds;
  }
  std::int64_t days = seconds / 86'400;
  std::int64_t second_of_day = seconds % 86'400;
  if (second_of_day < 0) {
    second_of_day += 86'400;
    --days;
  }
  const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(days))};

  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 second_of_day / 3'600, second_of_day / 60 % 60, second_of_day % 60);
  if (fraction == Fraction::Shortest && sub != 0) {
    // Tests the coarsest unit first: 500'000'000 gives ".500", while 1'500'000 is not whole
    // milliseconds and gives ".001500".
    if (sub % 1'000'000 == 0) {
      text += fmt::format(".{:03}", sub / 1'000'000);
    } else if (sub % 1'000 == 0) {
      text += fmt::format(".{:06}", sub / 1'000);
    } else {
      text += fmt::format(".{:09}", sub);
    }
  }
  text += mark == UtcMark::Z ? "Z" : "+00:00";
  return text;
}

}  // namespace ombrel::core
