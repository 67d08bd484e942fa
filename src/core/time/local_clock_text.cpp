/*
 * Turns an instant into twelve-hour clock text. Without a given zone, the TZ variable is tried
 * first and the system's setting second. Failed lookups come back as nullptr, so the formatting
 * falls back to UTC.
 */
#include "core/time/local_clock_text.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <string>

namespace ombrel::core {

const date::time_zone* find_time_zone(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    // locate_zone reports an unknown name by throwing; the catch turns that into nullptr.
    return date::locate_zone(std::string(name));
  } catch (const std::exception&) {
    return nullptr;
  }
}

const date::time_zone* local_time_zone() {
  // TZ takes precedence, as it does for every other program; ":Europe/Paris" is the same as the bare name.
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string_view name(tz);
    if (name.starts_with(':')) name.remove_prefix(1);
    // An empty or unknown name falls through to the system's zone.
    if (const auto* zone = find_time_zone(name)) return zone;
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace ombrel::core

namespace ombrel::worker {

std::string local_clock_text(std::chrono::system_clock::time_point instant) {
  return local_clock_text(instant, core::local_time_zone());
}

std::string local_clock_text(std::chrono::system_clock::time_point instant, const date::time_zone* zone) {
  // Rounding down keeps since_midnight at zero or more even before 1970.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(instant);
  std::chrono::seconds since_midnight{};
  if (zone != nullptr) {
    const auto local = zone->to_local(seconds);
    since_midnight = local - std::chrono::floor<std::chrono::days>(local);
  } else {
    since_midnight = seconds - std::chrono::floor<std::chrono::days>(seconds);
  }
  const auto hour = static_cast<int>(since_midnight.count() / 3600);
  const auto minute = static_cast<int>(since_midnight.count() / 60 % 60);
  // Hours 0 and 12 both leave remainder 0 and must show as 12, while 13 gives 1.
  const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
  return fmt::format("{}:{:02} {}", hour12, minute, hour < 12 ? "AM" : "PM");
}

}  // namespace ombrel::worker
