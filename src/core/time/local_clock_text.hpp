// The local wall-clock text of the reachability notices: "9:05 PM", "12:30 AM".
//
//   worker::local_clock_text(instant)          in the computer's time zone
//   worker::local_clock_text(instant, zone)    in a given zone (tests)
//   core::local_time_zone()                    the computer's zone: TZ when it names a zone of the
//                                              database, else the system's setting; none means UTC
#pragma once

#include <date/tz.h>

#include <chrono>
#include <string>
#include <string_view>

namespace ombrel::core {

// The computer's time zone, or nullptr when none can be found (then UTC is used).
const date::time_zone* local_time_zone();
// A zone of the time-zone database by name ("Europe/Paris"), or nullptr when there is none.
const date::time_zone* find_time_zone(std::string_view name);

}  // namespace ombrel::core

namespace ombrel::worker {

// The hour 1 to 12 without a leading zero, a colon, the two-digit minute, a space and "AM" or "PM".
std::string local_clock_text(std::chrono::system_clock::time_point instant);
// The same in `zone`; nullptr means UTC.
std::string local_clock_text(std::chrono::system_clock::time_point instant, const date::time_zone* zone);

}  // namespace ombrel::worker
