/*
 * Measures the gap between the server's clock and the local one, and turns local readings into
 * server time in two ways. server_now adds the gap to a wall-clock reading, so a step of the wall
 * clock shifts its result until the next measurement. server_time_at starts from the server's time
 * at the measurement and adds the time elapsed on the boot or monotonic clock, so such a step does
 * not reach it.
 */
#include "worker/state/clock_offset.hpp"

#include <chrono>

#include "core/saturating.hpp"
#include "core/time/rfc3339.hpp"

namespace ombrel::worker {

core::Duration ClockOffset::shift() const {
  // Widened first because seconds times a billion can exceed 64 bits; the sum is then clamped to
  // the range of the nanosecond count.
  return core::Duration(
      core::clamp_to<std::int64_t>(core::widen(seconds) * 1'000'000'000 + core::widen(nanos)));
}

void set_clock_offset(ClockOffset& offset, const core::Clock& clock, std::string_view server_now) {
  const auto server = core::parse_rfc3339(server_now);
  if (!server) return;
  const auto local = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now());
  const auto difference = core::saturating_difference(*server, local);
  // Division and remainder both truncate toward zero, so the parts share a sign: -1.5 s is stored
  // as -1 and -500'000'000, which shift() adds back to exactly -1.5 s.
  offset = ClockOffset{difference.count() / 1'000'000'000,
                       static_cast<std::int32_t>(difference.count() % 1'000'000'000),
                       true,
                       clock.now(),
                       clock.boot_now(),
                       core::WallTime(*server)};
}

bool moved_a_second(const ClockOffset& before, const ClockOffset& after) {
  const auto nanos = [](const ClockOffset& o) {
    return core::widen(o.seconds) * 1'000'000'000 + core::widen(o.nanos);
  };
  const auto apart = nanos(after) - nanos(before);
  // Compares whole spans, not the seconds fields: 2.9 s and 3.1 s are only 0.2 s apart and give
  // false, while a gap of exactly 1 s in either direction gives true.
  return apart >= 1'000'000'000 || apart <= -1'000'000'000;
}

core::WallTime server_now(core::WallTime local_utc, const ClockOffset& offset) {
  using namespace std::chrono;
  return core::WallTime(core::saturating_add(time_point_cast<nanoseconds>(local_utc), offset.shift()));
}

namespace {

std::optional<core::WallTime> server_time_after(const ClockOffset& offset, core::Duration since) {
  using namespace std::chrono;
  if (!offset.measured) return std::nullopt;
  // `since` is negative for an instant before the measurement: 90 s before a server time of
  // 12:00:00 gives 11:58:30.
  return core::WallTime(core::saturating_add(time_point_cast<nanoseconds>(offset.server_at), since));
}

}  // namespace

std::optional<core::WallTime> server_time_at(const ClockOffset& offset, core::BootTime at) {
  return server_time_after(offset, core::saturating_difference(at, offset.measured_boot));
}

std::optional<core::WallTime> server_time_at(const ClockOffset& offset, core::MonoTime at) {
  using namespace std::chrono;
  return server_time_after(offset,
                           core::saturating_difference(time_point_cast<nanoseconds>(at),
                                                       time_point_cast<nanoseconds>(offset.measured_at)));
}

}  // namespace ombrel::worker
