// RFC 3339 times: read with any offset into UTC, written in UTC.
//
//   parse_rfc3339("2025-03-01T10:00:00.5+01:00")       09:00:00.5 UTC
//   format_rfc3339(t)                                   "2025-03-01T09:00:00.500Z"
//   format_rfc3339(t, UtcMark::NumericOffset)           "2025-03-01T09:00:00.500+00:00"
//   format_rfc3339(t, UtcMark::Z, Fraction::None)       "2025-03-01T09:00:00Z"
//
// Times are nanoseconds on the system clock (1677-09-21 to 2262-04-11). Reading keeps the first nine
// fraction digits and drops the rest (truncation); a valid time outside that span is refused as out of
// range. A leap second (":60") reads as the last nanosecond of its minute.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace ombrel::core {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "t", "z" and a space for the "T" are also read.
std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text);

// How UTC is marked: "Z", or the numeric offset "+00:00".
enum class UtcMark { Z, NumericOffset };
// The fraction of the second: the fewest of 0, 3, 6 or 9 digits that hold it exactly, or none at all
// (whole seconds, the fraction dropped).
enum class Fraction { Shortest, None };

std::string format_rfc3339(UtcTime time, UtcMark mark = UtcMark::Z, Fraction fraction = Fraction::Shortest);

}  // namespace ombrel::core
