// The needs-you part of the panel view: one card per row of the account's list, with the open
// hand-offs of this computer before them and the queued hand-off picks after them, each with its texts
// and answer control chosen here.
#pragma once

#include <string>
#include <string_view>

#include "core/runtime/clock.hpp"
#include "panel/resume_kit_view.hpp"
#include "panel/view.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::panel {

// `now` is the server's clock as the worker estimates it; `scan` the build's look at the résumé folder.
NeedsYouView needs_you_view(const worker::WorkerState& state, const ResumeScan& scan, core::WallTime now);

// How far a hand-off pick has got: being filled here, waiting for a browser, or opening.
std::string status_line(const worker::WorkerState& state, std::string_view pick_id);

// The answer control for a card that is not handed off, by the question's kind and choices.
AnswerLayout answer_layout(const std::optional<std::string>& park_reason, bool handed_off,
                           const std::optional<std::string>& kind, const std::vector<ParkOption>& options);

// The label of the kind of answer wanted; nothing for an unknown kind.
std::optional<std::string> kind_chip(const std::optional<std::string>& kind, std::size_t option_count);

}  // namespace ombrel::panel
