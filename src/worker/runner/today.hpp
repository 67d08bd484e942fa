// Today's rows: what became of each finished pick, newest first, as the panel shows them.
#pragma once

#include <date/tz.h>

#include <string>
#include <unordered_map>

#include "core/runtime/clock.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// The local time of day of a row on the 12-hour clock: "9:05a", "12:30p", "12:07a". Null zone: UTC.
std::string row_time_text(core::WallTime now, const date::time_zone* zone);

// A new row (fresh UUID, the local time of `now`) at the front of today's rows, and of the skipped rows
// when the mark is skipped; each list keeps its limit by dropping its oldest row. `company` is the name the
// text gives the pick's company. The caller holds the lock.
void add_today_row(ActivityRows& rows, core::WallTime now, std::string text, LogMark mark,
                   std::string company);

// Sets the pick's time in the map (the hand-off maps).
void stamp_pick_time(std::unordered_map<std::string, core::MonoTime>& times, const std::string& pick_id,
                     core::MonoTime time);

}  // namespace ombrel::worker
