/*
 * Checks how an instant becomes twelve-hour wall-clock text, first in a zone passed by pointer and
 * then in the computer's own zone, which is read from TZ. Instants are written as RFC 3339 text
 * and parsed, so these tests also depend on that parser. TZ belongs to the whole process, so each
 * change to it is held in a scope that undoes it before the next one.
 */
#include "core/time/local_clock_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/time/rfc3339.hpp"

namespace ombrel::worker {
namespace {

std::chrono::system_clock::time_point utc(std::string_view text) { return core::parse_rfc3339(text).value(); }

TEST(LocalClockText, TwelveHourTextInTheGivenZone) {
  struct Case {
    std::string_view zone;
    std::string_view instant;
    std::string_view text;
  };
  // Seconds are cut off, not rounded: 11:59:59.999 stays 11:59. St John's was at -03:30, so 23:59
  // UTC gives 20:29, written 8:29 PM.
  const Case cases[] = {
      {"UTC", "2025-03-01T21:05:00Z", "9:05 PM"},
      {"UTC", "2025-03-01T00:30:00Z", "12:30 AM"},
      {"UTC", "2025-03-01T12:00:00Z", "12:00 PM"},
      {"UTC", "2025-03-01T11:59:59.999Z", "11:59 AM"},
      {"UTC", "2025-03-01T09:00:00Z", "9:00 AM"},
      {"Europe/Paris", "2025-03-01T21:05:00Z", "10:05 PM"},     // +01:00
      {"Europe/Paris", "2025-07-01T21:05:00Z", "11:05 PM"},     // summer, +02:00
      {"America/New_York", "2025-03-09T06:59:00Z", "1:59 AM"},  // before the change
      {"America/New_York", "2025-03-09T07:00:00Z", "3:00 AM"},  // clocks jump
      {"Asia/Kolkata", "2025-03-01T18:45:00Z", "12:15 AM"},     // +05:30, next day
      {"Pacific/Chatham", "2025-06-01T00:00:00Z", "12:45 PM"},  // +12:45
      {"America/St_Johns", "1969-12-31T23:59:00Z", "8:29 PM"},  // before 1970
  };
  for (const auto& c : cases) {
    const auto* zone = core::find_time_zone(c.zone);
    // Stops here because a null zone means UTC, and the check below would then compare the wrong
    // clock.
    ASSERT_NE(zone, nullptr) << c.zone;
    EXPECT_EQ(local_clock_text(utc(c.instant), zone), c.text) << c.zone << ' ' << c.instant;
  }
  EXPECT_EQ(local_clock_text(utc("2025-03-01T21:05:00Z"), nullptr), "9:05 PM") << "no zone means UTC";
}

TEST(LocalClockText, UnknownZoneNamesAreNotFound) {
  EXPECT_EQ(core::find_time_zone("Mars/Olympus_Mons"), nullptr);
  EXPECT_EQ(core::find_time_zone(""), nullptr);
  EXPECT_EQ(core::find_time_zone("../../etc/passwd"), nullptr);
}

// Sets TZ for the scope of a test and puts the earlier value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* value) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", value, 1);
  }
  ~ScopedTz() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

 private:
  // Empty when TZ was not set at all, so that the destructor unsets it and does not leave an empty
  // value.
  std::optional<std::string> previous_;
};

TEST(LocalClockText, TheComputersZoneFollowsTz) {
  {
    const ScopedTz tz("Asia/Tokyo");
    EXPECT_EQ(core::local_time_zone(), core::find_time_zone("Asia/Tokyo"));
    EXPECT_EQ(local_clock_text(utc("2025-03-01T12:05:00Z")), "9:05 PM");
  }
  {
    const ScopedTz tz(":America/Los_Angeles");
    EXPECT_EQ(local_clock_text(utc("2025-03-01T12:05:00Z")), "4:05 AM");
  }
  {
    // A TZ that names no zone falls back to the system's zone (or UTC); it never fails.
    const ScopedTz tz("Not/A_Zone");
    // The system's zone differs between machines, so only the presence of text can be checked.
    EXPECT_FALSE(local_clock_text(utc("2025-03-01T12:05:00Z")).empty());
  }
}

}  // namespace
}  // namespace ombrel::worker
