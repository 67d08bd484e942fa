// The release notes cut down to the one sentence the panel's update offer shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrel::update {

inline constexpr std::size_t kSummaryMaxCharacters = 140;

// The first sentence of the notes' first line, at most 140 characters (a longer one is cut at its last
// white space within 139 characters and ends in "…"); empty when that line has an ellipsis before any
// sentence end, or no text.
std::string notes_summary(std::optional<std::string_view> notes);

}  // namespace ombrel::update
