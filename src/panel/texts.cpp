/*
 * Builds short display texts from names, times and second counts, holding no state of its own.
 * Letters are handled as whole UTF-8 sequences rather than bytes, and time differences saturate
 * instead of overflowing.
 */
#include "panel/texts.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>

#include "core/saturating.hpp"

namespace ombrel::panel {
namespace {

// The byte length of the UTF-8 sequence that starts the text (1 for a byte that starts none).
std::size_t first_char_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text.front());
  std::size_t length = 1;
  if (lead >= 0xF0) {
    length = 4;
  } else if (lead >= 0xE0) {
    length = 3;
  } else if (lead >= 0xC0) {
    length = 2;
  }
  // A sequence cut off by the end of the text is clamped, so callers never read past it.
  return std::min(length, text.size());
}

std::string upper_first(std::string_view text) {
  if (text.empty()) return {};
  const std::size_t length = first_char_length(text);
  const std::string_view first = text.substr(0, length);
  // Malformed bytes are returned unchanged, not passed to the GLib case mapping.
  if (!g_utf8_validate(first.data(), static_cast<gssize>(first.size()), nullptr)) return std::string(first);
  gchar* upper = g_utf8_strup(first.data(), static_cast<gssize>(first.size()));
  std::string result = upper ? upper : std::string(first);
  g_free(upper);
  return result;
}

}  // namespace

std::string first_letter(std::string_view text) { return upper_first(text); }

std::string ats_display_name(std::string_view ats) {
  if (ats.empty()) return {};
  std::string name = upper_first(ats);
  // The rest starts after the original letter's length, as upper-casing can change the byte count:
  // "ß" becomes "SS".
  name.append(ats.substr(first_char_length(ats)));
  return name;
}

std::string ago_text(core::WallTime now, core::WallTime then) {
  using namespace std::chrono;
  const std::int64_t s =
      duration_cast<seconds>(
          core::saturating_difference(time_point_cast<nanoseconds>(now), time_point_cast<nanoseconds>(then)))
          .count();
  // A time in the future gives a negative count and also lands here.
  if (s <= 59) return "just now";
  if (s <= 3'599) return fmt::format("{}m ago", s / 60);
  if (s <= 86'399) return fmt::format("{}h ago", s / 3'600);
  // 7,300 seconds gave "2h ago" above; from 172,800 on, whole days are counted, starting at "2d
  // ago".
  if (s < 172'800) return "yesterday";
  return fmt::format("{}d ago", s / 86'400);
}

std::string clock_text(std::int64_t seconds) {
  const std::int64_t left = std::max<std::int64_t>(seconds, 0);
  // Minutes don't roll over into hours: 3,725 gives "62:05".
  return fmt::format("{:02}:{:02}", left / 60, left % 60);
}

std::int64_t seconds_until(core::WallTime now, core::WallTime deadline) {
  using namespace std::chrono;
  // Drops part seconds and goes negative once the deadline has passed; clock_text shows that as
  // "00:00".
  return duration_cast<seconds>(core::saturating_difference(time_point_cast<nanoseconds>(deadline),
                                                            time_point_cast<nanoseconds>(now)))
      .count();
}

}  // namespace ombrel::panel
