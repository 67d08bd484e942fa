// The sites whose saved password the person removed, and when: lockbox_removed.json, host to Unix seconds
// on the server's clock (the clock a box's sealing time is on). A box sealed before a site's removal is
// never stored, however often the backend serves it again and across restarts; one sealed after it is.
//
// A removal made before any answer has told how far the server's clock is from this computer's can't be put
// on the server's clock yet: it waits in lockbox_removed_local.json with this computer's readings of it,
// and goes onto the server's with the first offset measured. Until then every box for its site is held
// back (deferred): with the clocks minutes apart, neither a box sealed before the removal nor a password
// typed again after it can be told apart. A time sync may step the wall clock in between and the computer
// may sleep, so the removal is placed from its boot-time reading (the time between it and the measurement,
// suspended time included); the wall reading only serves when that is gone with a restart of the computer.
//
//   record_removal(dir, host, removed_at)          written before the password goes, in the removal's turn
//   record_local_removal(dir, host, wall, boot)    the same while the offset is not known
//   place_removals(env, offset)                    before a pull's boxes are opened, once the offset is known
//   removal_unplaced(dir, host)                    asked of every box first: hold it back
//   sealed_before_removal(dir, host, sealed_at)    then asked of every box before it is stored
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/runtime/clock.hpp"
#include "lockbox/sealed_box.hpp"
#include "portal/env.hpp"
#include "worker/state/clock_offset.hpp"

namespace ombrel::lockbox {

// How long a removal is kept: a box sealed before it expires within its longest validity and the skew
// allowed, and a day more covers clocks that disagree. Older removals are dropped when one is written.
inline constexpr std::int64_t kRemovalKeptSeconds = kLongestValiditySeconds + kClockSkewSeconds + 86'400;

// Writes the removal down (temp file and rename, under the lockbox file lock), replacing an earlier one of
// the site, and drops a removal of the site still waiting on this computer's clock. A failure logs "could
// not persist lockbox_removed.json: {}".
void record_removal(const std::filesystem::path& dir, std::string_view host, std::int64_t removed_at);
// The same, in lockbox_removed_local.json, with this computer's wall clock and boot-time clock at the
// removal (and the boot the boot-time reading belongs to).
void record_local_removal(const std::filesystem::path& dir, std::string_view host, core::WallTime wall,
                          core::BootTime boot_time);

// Puts every removal waiting on this computer's clock onto the server's, in one save turn: from its
// boot-time reading and the offset's measurement when the computer has not restarted since, else from its
// wall reading shifted by the offset (a monotonic reading kept by an earlier version counts as it did
// then). A site removed again meanwhile keeps the later removal.
void place_removals(const portal::PortalEnv& env, const worker::ClockOffset& offset);

// Whether the site has a removal still on this computer's clock.
bool removal_unplaced(const std::filesystem::path& dir, std::string_view host);

// Whether a box for the host sealed at `sealed_at` predates the site's last removal; a box sealed in the
// removal's own second counts as before it.
bool sealed_before_removal(const std::filesystem::path& dir, std::string_view host, std::int64_t sealed_at);

}  // namespace ombrel::lockbox
