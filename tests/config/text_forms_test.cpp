/*
 * Tests reading and writing RFC 3339 timestamps as UTC times with nanosecond precision. Reading
 * accepts any offset but is strict about the form, and writing always ends in Z. The writing test
 * also reads each text back, so the two directions must agree.
 */
#include "config/text_forms.hpp"

#include <gtest/gtest.h>

namespace ombrel::config {
namespace {

using namespace std::chrono_literals;

// The fraction is added to the whole seconds, and negative seconds give times before 1970.
UtcTime utc(std::int64_t unix_seconds, std::chrono::nanoseconds fraction = {}) {
  return UtcTime(std::chrono::seconds(unix_seconds)) + fraction;
}

TEST(Rfc3339, ReadsAnyOffsetIntoUtc) {
  struct Case {
    std::string_view text;
    std::optional<UtcTime> expected;
  };
  // An offset is subtracted to reach UTC: 12:00 at +02:00 and 04:30 at -05:30 both mean 10:00Z.
  // Digits past the ninth are cut off, so .1234567891 becomes 123,456,789 nanoseconds.
  const Case cases[] = {
      {"2025-06-01T10:00:00Z", utc(1'748'772'000)},
      {"2025-06-01t10:00:00z", utc(1'748'772'000)},
      {"2025-06-01T12:00:00+02:00", utc(1'748'772'000)},
      {"2025-06-01T04:30:00-05:30", utc(1'748'772'000)},
      {"2025-06-01T10:00:00.5Z", utc(1'748'772'000, 500ms)},
      {"2025-06-01T10:00:00.123456789Z", utc(1'748'772'000, 123'456'789ns)},
      {"2025-06-01T10:00:00.1234567891Z", utc(1'748'772'000, 123'456'789ns)},
      {"1970-01-01T00:00:00Z", utc(0)},
      {"2024-02-29T00:00:00Z", utc(1'709'164'800)},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-06-01T10:00:00", std::nullopt},
      {"2025-06-01T10:00:00.Z", std::nullopt},
      {"2025-06-01T24:00:00Z", std::nullopt},
      {"2025-06-01T10:00:00+2:00", std::nullopt},
      {"2025-06-01T10:00:00Z ", std::nullopt},
      {"2025-6-01T10:00:00Z", std::nullopt},
      {"tomorrow", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.expected) << c.text;
}

TEST(Rfc3339, WritesUtcWithTheFewestFractionDigits) {
  struct Case {
    UtcTime time;
    std::string_view text;
  };
  // The fraction has zero, three, six or nine digits, whichever is the shortest that loses
  // nothing: 500 ms gives .500, and 120 microseconds need .000120.
  const Case cases[] = {
      {utc(1'748'772'000), "2025-06-01T10:00:00Z"},
      {utc(1'748'772'000, 500ms), "2025-06-01T10:00:00.500Z"},
      {utc(1'748'772'000, 120us), "2025-06-01T10:00:00.000120Z"},
      {utc(1'748'772'000, 1ns), "2025-06-01T10:00:00.000000001Z"},
      {utc(0), "1970-01-01T00:00:00Z"},
      {utc(-1), "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.time), c.text);
    EXPECT_EQ(parse_rfc3339(c.text), c.time) << c.text;
  }
}

}  // namespace
}  // namespace ombrel::config
