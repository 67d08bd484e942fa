#include "panel/view_changes.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include "core/saturating.hpp"
#include "core/time/rfc3339.hpp"
#include "panel/texts.hpp"

namespace ombrel::panel {
namespace {

using namespace std::chrono_literals;

// Taken past each moment of change, so that a wake-up on another clock does not come a hair early and
// find the old view.
constexpr core::Duration kPastTheChange = 5ms;

core::Duration between(core::WallTime from, core::WallTime to) {
  return core::saturating_difference(std::chrono::time_point_cast<core::Duration>(to),
                                     std::chrono::time_point_cast<core::Duration>(from));
}

// A countdown to `deadline` shows whole seconds, the fraction dropped: it changes when the time left
// falls below the whole seconds it shows now, and stands still at 00:00 (urgent) from its last second on.
std::optional<core::Duration> countdown_changes_in(core::WallTime now, core::WallTime deadline) {
  const core::Duration left = between(now, deadline);
  if (left < 1s) return std::nullopt;
  return left - std::chrono::duration_cast<std::chrono::seconds>(left);
}

// "… ago" moves on when the seconds since `then` reach the next step of its scale.
core::Duration ago_changes_in(core::WallTime now, core::WallTime then) {
  using std::chrono::seconds;
  const core::Duration since = between(then, now);
  const std::int64_t s = std::chrono::duration_cast<seconds>(since).count();
  std::int64_t next = 0;
  if (s <= 59) {
    next = 60;
  } else if (s <= 3'599) {
    next = (s / 60 + 1) * 60;
  } else if (s <= 86'399) {
    next = (s / 3'600 + 1) * 3'600;
  } else if (s < 172'800) {
    next = 172'800;
  } else {
    next = core::saturating_mul<std::int64_t>(s / 86'400 + 1, 86'400);
  }
  return core::Duration(core::saturating_sub(core::seconds_duration(next).count(), since.count()));
}

class Earliest {
 public:
  void add(std::optional<core::Duration> delay) {
    if (delay && (!earliest_ || *delay < *earliest_)) earliest_ = delay;
  }
  std::optional<core::Duration> past_the_change() const {
    if (!earliest_) return std::nullopt;
    return core::Duration(core::saturating_add(earliest_->count(), kPastTheChange.count()));
  }

 private:
  std::optional<core::Duration> earliest_;
};

}  // namespace

std::optional<core::Duration> view_changes_in(const worker::WorkerState& state, core::WallTime local_now) {
  const core::WallTime now = server_now(local_now, state.run.clock_offset);
  Earliest earliest;
  for (const auto& [pick_id, held] : state.jobs.held) {
    earliest.add(countdown_changes_in(now, held.code_deadline.value_or(held.expires_at)));
    if (held.edited_until && *held.edited_until > now) earliest.add(between(now, *held.edited_until));
  }
  const auto& snoozed = state.config.update_snoozed;
  if (state.panel.update_offer && snoozed && snoozed->version == state.panel.update_offer->version &&
      now < snoozed->until) {
    earliest.add(between(now, snoozed->until));
  }
  for (const auto& row : state.needs.rows) {
    if (!row.parked_at) continue;
    if (const auto parked = core::parse_rfc3339(*row.parked_at)) {
      earliest.add(ago_changes_in(
          now, core::WallTime(std::chrono::time_point_cast<core::WallTime::duration>(*parked))));
    }
  }
  return earliest.past_the_change();
}

}  // namespace ombrel::panel
