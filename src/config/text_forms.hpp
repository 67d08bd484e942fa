// Text forms of stored times: RFC 3339 date-times (any offset in, UTC out).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::config {

using UtcTime = std::chrono::system_clock::time_point;

// An RFC 3339 date-time ("2025-06-01T12:00:00.5+02:00", "...Z"), converted to UTC. Nothing when the
// text is not one.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// RFC 3339 in UTC with "Z"; fractional seconds only when not zero, in 3, 6 or 9 digits (the fewest
// that hold the value).
std::string format_rfc3339(UtcTime time);

}  // namespace ombrel::config
