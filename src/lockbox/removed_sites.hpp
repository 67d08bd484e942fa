// The sites whose saved password the person removed, and when: lockbox_removed.json, host to Unix seconds
// on the server's clock (the clock a box's sealing time is on). A box sealed before a site's removal is
// never stored, however often the backend serves it again and across restarts; one sealed after it is.
//
//   record_removal(dir, host, removed_at)        written before the password goes, in the removal's turn
//   sealed_before_removal(dir, host, sealed_at)  asked of every box before it is stored
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "lockbox/sealed_box.hpp"

namespace ombrel::lockbox {

// How long a removal is kept: a box sealed before it expires within its longest validity and the skew
// allowed, and a day more covers clocks that disagree. Older removals are dropped when one is written.
inline constexpr std::int64_t kRemovalKeptSeconds = kLongestValiditySeconds + kClockSkewSeconds + 86'400;

// Writes the removal down (temp file and rename, under the lockbox file lock), replacing an earlier one of
// the site. A failure logs "could not persist lockbox_removed.json: {}".
void record_removal(const std::filesystem::path& dir, std::string_view host, std::int64_t removed_at);

// Whether a box for the host sealed at `sealed_at` predates the site's last removal; a box sealed in the
// removal's own second counts as before it.
bool sealed_before_removal(const std::filesystem::path& dir, std::string_view host, std::int64_t sealed_at);

}  // namespace ombrel::lockbox
