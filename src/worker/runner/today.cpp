/*
 * Turns a wall-clock instant into a short local time text and files finished picks as rows at the
 * front of bounded lists. A row's time text is fixed when it is added, so a later time zone change
 * leaves existing rows as they were.
 */
#include "worker/runner/today.hpp"

#include <fmt/format.h>

#include "core/time/local_clock_text.hpp"
#include "core/uuid/uuid.hpp"

namespace ombrel::worker {

std::string row_time_text(core::WallTime now, const date::time_zone* zone) {
  const auto instant = std::chrono::floor<std::chrono::minutes>(now);
  const auto local = zone != nullptr ? zone->to_local(instant)
                                     : date::local_time<std::chrono::minutes>(instant.time_since_epoch());
  const auto minutes_of_day =
      std::chrono::duration_cast<std::chrono::minutes>(local - std::chrono::floor<date::days>(local)).count();
  const auto hour = minutes_of_day / 60;
  const auto minute = minutes_of_day % 60;
  // Hours 0 and 12 both show as 12: 00:07 gives 0 % 12 == 0 and reads "12:07a", while 13:05 reads
  // "1:05p".
  const auto hour12 = hour % 12 == 0 ? 12 : hour % 12;
  return fmt::format("{}:{:02}{}", hour12, minute, hour < 12 ? 'a' : 'p');
}

void add_today_row(ActivityRows& rows, core::WallTime now, std::string text, LogMark mark,
                   std::string company) {
  LogRow row{core::Uuid::random_v4().to_string(), row_time_text(now, core::local_time_zone()),
             std::move(text), mark, std::move(company)};
  if (mark == LogMark::Skipped) {
    // Copied, not moved, because the same row with the same UUID still goes into today's list
    // below.
    rows.skipped.push_front(row);
    if (rows.skipped.size() > kSkippedRowLimit) rows.skipped.pop_back();
  }
  rows.today.push_front(std::move(row));
  if (rows.today.size() > kTodayRowLimit) rows.today.pop_back();
}

void stamp_pick_time(std::unordered_map<std::string, core::MonoTime>& times, const std::string& pick_id,
                     core::MonoTime time) {
  times.insert_or_assign(pick_id, time);
}

}  // namespace ombrel::worker
