/*
 * Picks a time zone and writes an instant as text in it, keeping zone lookup failures from
 * reaching the caller as exceptions. A null zone pointer carries the failure: local_zone moves on
 * from the environment to the system zone on null, and local_time_text takes null as UTC.
 */
#include "crashlog/local_time.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <cstdlib>
#include <string_view>

namespace ombrel::crashlog {
namespace {

const date::time_zone* zone_from_environment() {
  const char* value = std::getenv("TZ");
  if (value == nullptr) return nullptr;
  std::string_view name(value);
  // A leading colon is dropped, so ":Europe/Berlin" is looked up as "Europe/Berlin"; a lone ":"
  // counts as unset.
  if (name.starts_with(':')) name.remove_prefix(1);
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;
  }
}

const date::time_zone* system_zone() {
  try {
    return date::current_zone();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

const date::time_zone* local_zone() {
  if (const auto* zone = zone_from_environment()) return zone;
  return system_zone();
}

std::string local_time_text(std::chrono::system_clock::time_point now, const date::time_zone* zone) {
  using std::chrono::milliseconds;
  // Floor rounds towards the past, even before 1970, so 9.1239 seconds gives 09.123 and the clock
  // parts below never turn negative.
  const auto sys = date::floor<milliseconds>(now);
  // Local time as a count on the local clock; the UTC instant stands in when there is no zone.
  date::local_time<milliseconds> local{sys.time_since_epoch()};
  if (zone != nullptr) {
    try {
      local = zone->to_local(sys);
    } catch (...) {
    }
  }
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<milliseconds> clock{local - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

}  // namespace ombrel::crashlog
