// How far the server's clock is from this computer's, as the last answer that carried the server's clock
// showed it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/runtime/clock.hpp"

namespace ombrel::worker {

// Server time minus local UTC time, from the last answer that carried the server's clock.
struct ClockOffset {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  // Whether an answer has set it yet; until then it is zero by default, not by measure.
  bool measured = false;
  // When it was measured: this computer's monotonic and boot-time clocks then, and the server's clock
  // then. A time sync steps the wall clock, never these, so they place an instant on the server's clock
  // whatever the wall clock did in between; the boot-time clock also counts the time the computer slept.
  core::MonoTime measured_at{};
  core::BootTime measured_boot{};
  core::WallTime server_at{};

  // The offset as one span.
  core::Duration shift() const;
  bool operator==(const ClockOffset&) const = default;
};

// Sets the clock offset from the server's clock text (RFC 3339) against `clock` now (its wall, monotonic
// and boot-time readings), measured from then on; a text that does not read as a time leaves the offset as it
// is.
void set_clock_offset(ClockOffset& offset, const core::Clock& clock, std::string_view server_now);

// Whether two offsets lie a second or more apart; closer readings differ by the round trip's jitter alone.
bool moved_a_second(const ClockOffset& before, const ClockOffset& after);

// The server's clock as the worker estimates it: the local UTC time plus the offset; saturates instead of
// overflowing.
core::WallTime server_now(core::WallTime local_utc, const ClockOffset& offset);

// The server's clock at the boot-time instant `at` of this boot (before or after the measurement): the
// server's clock when measured, moved by the time between, suspended time included. None while not
// measured. Saturates.
std::optional<core::WallTime> server_time_at(const ClockOffset& offset, core::BootTime at);
// The same from a monotonic instant, which leaves out any time the computer slept in between: only for
// readings kept by earlier versions, which had no other.
std::optional<core::WallTime> server_time_at(const ClockOffset& offset, core::MonoTime at);

}  // namespace ombrel::worker
