/*
 * Checks reading RFC 3339 text into a UTC time with nanosecond precision and writing it back. The
 * reading tests go from accepted offsets and fractions to refused texts, leap seconds and the ends
 * of the representable range; the writing tests cover both UTC marks and the fraction widths.
 * Expected times are built from calendar fields rather than by the parser, so a parser mistake
 * cannot hide itself. One test then joins both directions by reading back what was written.
 */
#include "core/time/rfc3339.hpp"

#include <gtest/gtest.h>

namespace ombrel::core {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

UtcTime at(int y, unsigned m, unsigned d, hours h, minutes min, seconds s, nanoseconds ns = 0ns) {
  // Starts from midnight UTC of the date and adds the time of day. The ns term gives the sum
  // nanosecond precision even when it is zero.
  return sys_days(year_month_day(year(y), month(m), day(d))) + h + min + s + ns;
}

TEST(Rfc3339, ReadsAnyOffsetIntoUtc) {
  struct Case {
    std::string_view text;
    UtcTime expected;
  };
  // The offset is subtracted to reach UTC: 10:30 at +01:30 is 09:00, and 00:15 at -09:45 is 10:00.
  // In the leap-day row, adding 23:59 to 23:59:59.999 on 29 February gives 23:58:59.999 on 1
  // March.
  const Case cases[] = {
      {"2025-03-01T09:00:00Z", at(2025, 3, 1, 9h, 0min, 0s)},
      {"2025-03-01t09:00:00z", at(2025, 3, 1, 9h, 0min, 0s)},
      {"2025-03-01 09:00:00Z", at(2025, 3, 1, 9h, 0min, 0s)},
      {"2025-03-01T10:30:00+01:30", at(2025, 3, 1, 9h, 0min, 0s)},
      {"2025-03-01T00:15:00-09:45", at(2025, 3, 1, 10h, 0min, 0s)},
      {"2025-03-01T09:00:00+00:00", at(2025, 3, 1, 9h, 0min, 0s)},
      {"2025-03-01T09:00:00-00:00", at(2025, 3, 1, 9h, 0min, 0s)},
      {"2025-01-01T00:30:00+01:00", at(2024, 12, 31, 23h, 30min, 0s)},  // back across a year
      {"2024-02-29T23:59:59.999-23:59", at(2024, 3, 1, 23h, 58min, 59s, 999ms)},
      {"1970-01-01T00:00:00Z", UtcTime{}},
      {"1969-12-31T23:59:59.5Z", UtcTime{} - 500ms},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    // Must stop on failure, since the next line dereferences the result.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(Rfc3339, ReadsAnyFractionLengthKeepingNanoseconds) {
  struct Case {
    std::string_view fraction;
    nanoseconds expected;
  };
  // A fraction counts from the decimal point, so leading zeros matter: .5 is 500 ms but .05 is 50
  // ms. Fewer than nine digits act as if padded with zeros on the right.
  const Case cases[] = {
      {".5", 500ms},
      {".05", 50ms},
      {".123456", 123456us},
      {".123456789", 123456789ns},
      {".1234567891", 123456789ns},  // digits beyond the ninth are dropped, not rounded
      {".9999999999999", 999999999ns},
      {".000000001", 1ns},
      {".0000000009", 0ns},
  };
  for (const auto& c : cases) {
    const std::string text = "2025-03-01T09:00:00" + std::string(c.fraction) + "Z";
    EXPECT_EQ(parse_rfc3339(text).value(), at(2025, 3, 1, 9h, 0min, 0s, c.expected)) << text;
  }
}

TEST(Rfc3339, RefusesInvalidTextsAndDates) {
  const std::string_view refused[] = {
      "",
      "2025-03-01",
      "2025-03-01T09:00Z",          // no seconds
      "2025-03-01T09:00:00",        // no offset
      "2025-03-01T09:00:00.Z",      // a point without digits
      "2025-03-01T09:00:00+0100",   // offset without colon
      "2025-03-01T09:00:00+01",     //
      "2025-03-01T09:00:00+24:00",  // offset hour out of range
      "2025-03-01T09:00:00+01:60",  //
      "2025-03-01T09:00:00Z ",      // trailing text
      " 2025-03-01T09:00:00Z",      //
      "2025-3-01T09:00:00Z",        // short fields
      "25-03-01T09:00:00Z",         //
      "2025-03-01_09:00:00Z",       //
      "2025-13-01T09:00:00Z",       // no such month
      "2025-00-01T09:00:00Z",       //
      "2025-02-29T09:00:00Z",       // not a leap year
      "1900-02-29T09:00:00Z",       // nor is 1900
      "2025-04-31T09:00:00Z",       //
      "2025-03-00T09:00:00Z",       //
      "2025-03-01T24:00:00Z",       // no such time of day
      "2025-03-01T09:60:00Z",       //
      "2025-03-01T09:00:61Z",       //
      "2025-03-01T09:00:00,5Z",     // a comma is not a decimal point here
      "+2025-03-01T09:00:00Z",      //
      "2025-03-01T09:00:00\xC2\xA0Z",
  };
  for (const auto text : refused) {
    const auto parsed = parse_rfc3339(text);
    EXPECT_FALSE(parsed.has_value()) << text;
    // EXPECT_FALSE does not end the test, and error() may be read only when there is no value.
    if (!parsed) {
      EXPECT_TRUE(parsed.error().starts_with("invalid RFC 3339 time: ")) << parsed.error();
    }
  }
}

TEST(Rfc3339, LeapYearsAndLeapSeconds) {
  // 2000 is a leap year because it divides by 400, whereas 1900, refused above, divides by 100
  // only.
  EXPECT_TRUE(parse_rfc3339("2000-02-29T00:00:00Z").has_value());
  EXPECT_TRUE(parse_rfc3339("2024-02-29T00:00:00Z").has_value());
  // A leap second reads as the last instant of its minute.
  EXPECT_EQ(parse_rfc3339("2016-12-31T23:59:60Z").value(), at(2016, 12, 31, 23h, 59min, 59s, 999999999ns));
}

TEST(Rfc3339, TimesOutsideTheClockRangeAreRefusedNotWrapped) {
  // The largest signed 64-bit count, 9223372036854775807 ns after 1970, is this exact instant. One
  // nanosecond more no longer fits, so the next line must fail.
  EXPECT_TRUE(parse_rfc3339("2262-04-11T23:47:16.854775807Z").has_value());
  EXPECT_FALSE(parse_rfc3339("2262-04-11T23:47:16.854775808Z").has_value());
  EXPECT_FALSE(parse_rfc3339("9999-12-31T23:59:59Z").has_value());
  EXPECT_FALSE(parse_rfc3339("0001-01-01T00:00:00Z").has_value());
  // The lower end, -9223372036854775808 ns, which must still be accepted.
  EXPECT_TRUE(parse_rfc3339("1677-09-21T00:12:43.145224192Z").has_value());
  EXPECT_EQ(parse_rfc3339("9999-12-31T23:59:59Z").error(),
            "invalid RFC 3339 time: the time is out of the supported range");
}

TEST(Rfc3339, WritesUtcWithTheShortestExactFraction) {
  struct Case {
    nanoseconds sub;
    std::string_view z;
    std::string_view numeric;
  };
  // The fraction has zero, three, six or nine digits, the fewest of these that lose nothing. So
  // 500 ms is written .500, and 123400 us needs six digits, trailing zeros included.
  const Case cases[] = {
      {0ns, "2025-03-01T09:05:07Z", "2025-03-01T09:05:07+00:00"},
      {500ms, "2025-03-01T09:05:07.500Z", "2025-03-01T09:05:07.500+00:00"},
      {1ms, "2025-03-01T09:05:07.001Z", "2025-03-01T09:05:07.001+00:00"},
      {123400us, "2025-03-01T09:05:07.123400Z", "2025-03-01T09:05:07.123400+00:00"},
      {1us, "2025-03-01T09:05:07.000001Z", "2025-03-01T09:05:07.000001+00:00"},
      {1ns, "2025-03-01T09:05:07.000000001Z", "2025-03-01T09:05:07.000000001+00:00"},
      {999999999ns, "2025-03-01T09:05:07.999999999Z", "2025-03-01T09:05:07.999999999+00:00"},
  };
  for (const auto& c : cases) {
    const UtcTime t = at(2025, 3, 1, 9h, 5min, 7s, c.sub);
    EXPECT_EQ(format_rfc3339(t), c.z);
    EXPECT_EQ(format_rfc3339(t, UtcMark::NumericOffset), c.numeric);
    // Dropping the fraction never rounds up: even with 999999999 ns the second stays 07.
    EXPECT_EQ(format_rfc3339(t, UtcMark::Z, Fraction::None), "2025-03-01T09:05:07Z");
    EXPECT_EQ(parse_rfc3339(c.z).value(), t) << "written times read back unchanged";
  }
}

TEST(Rfc3339, WritesTimesBeforeTheEpochAndAtTheEndsOfTheRange) {
  // Times before 1970 have negative counts and must be rounded down to the second. Rounding -0.5 s
  // towards zero would give 00:00:00 of the next day.
  EXPECT_EQ(format_rfc3339(UtcTime{} - 500ms), "1969-12-31T23:59:59.500Z");
  EXPECT_EQ(format_rfc3339(UtcTime{} - 500ms, UtcMark::Z, Fraction::None), "1969-12-31T23:59:59Z");
  EXPECT_EQ(format_rfc3339(UtcTime::max()), "2262-04-11T23:47:16.854775807Z");
  // Midnight of this day lies about 12 minutes before the smallest nanosecond count, so the start
  // of the day cannot itself be held as a UtcTime.
  EXPECT_EQ(format_rfc3339(UtcTime::min()), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(format_rfc3339(at(2024, 2, 29, 0h, 0min, 0s)), "2024-02-29T00:00:00Z");
}

}  // namespace
}  // namespace ombrel::core
