// Local wall-clock text of log lines.
#pragma once

#include <chrono>
#include <string>

namespace date {
class time_zone;
}

namespace ombrel::crashlog {

// The process's local zone: TZ when it names a known zone, else the system's zone; nothing (UTC)
// when neither can be read.
const date::time_zone* local_zone();

// "2024-03-05T14:07:09.123": the instant in the zone (UTC when none), milliseconds, no zone suffix.
std::string local_time_text(std::chrono::system_clock::time_point now, const date::time_zone* zone);

}  // namespace ombrel::crashlog
