// How far the server's clock is from this computer's, as the last answer that carried the server's clock
// showed it.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/runtime/clock.hpp"

namespace ombrel::worker {

// Server time minus local UTC time, from the last answer that carried the server's clock.
struct ClockOffset {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  // Whether an answer has set it yet; until then it is zero by default, not by measure. Not part of the
  // value.
  bool measured = false;
  bool operator==(const ClockOffset& other) const { return seconds == other.seconds && nanos == other.nanos; }
};

// Sets the clock offset from the server's clock text (RFC 3339) against the local wall clock now, measured
// from then on; a text that does not read as a time leaves the offset as it is.
void set_clock_offset(ClockOffset& offset, core::WallTime local_now, std::string_view server_now);

// Whether two offsets lie a second or more apart; closer readings differ by the round trip's jitter alone.
bool moved_a_second(const ClockOffset& before, const ClockOffset& after);

// The server's clock as the worker estimates it: the local UTC time plus the offset; saturates instead of
// overflowing.
core::WallTime server_now(core::WallTime local_utc, const ClockOffset& offset);

}  // namespace ombrel::worker
