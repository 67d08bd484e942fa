// The small texts the panel view composes, shared with the notice rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/runtime/clock.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::panel {

// The first character of the text upper-cased by the full Unicode rule (which may give more than one
// character: "ß" gives "SS"); empty for an empty text.
std::string first_letter(std::string_view text);

// The application system's id with its first character upper-cased ("workday" gives "Workday").
std::string ats_display_name(std::string_view ats);

// How long ago `then` was, seen at `now`: "just now", "{}m ago", "{}h ago", "yesterday" or "{}d ago".
// A `then` in the future is "just now".
std::string ago_text(core::WallTime now, core::WallTime then);

// A remaining time as minutes and seconds, each at least two digits: 247 s gives "04:07", 2 h 5 min
// "125:00"; a negative time gives "00:00".
std::string clock_text(std::int64_t seconds);

// Whole seconds from `now` to `deadline`, the fraction dropped toward zero; saturates instead of
// overflowing.
std::int64_t seconds_until(core::WallTime now, core::WallTime deadline);

}  // namespace ombrel::panel
