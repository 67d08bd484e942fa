// When the panel view changes with time alone. A view built from an unchanged worker state still moves
// on while it holds a countdown (a held pick's remaining time and its urgency), a reviewer edit's end,
// an update snooze's end or a "… ago" text of a needs-you row; everything else in it changes only with
// a write to the state (or with what lies on disk: the résumé files, Google Chrome).
#pragma once

#include <optional>

#include "core/runtime/clock.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::panel {

// How long after `local_now` (the local UTC time a view is built at) a view built from `state` first
// differs from the one built at `local_now`, with nothing written in between; nothing when no part of
// it changes with time. The delay reaches just past the moment of change (never 0). Read under the
// worker-state lock, like the view itself.
std::optional<core::Duration> view_changes_in(const worker::WorkerState& state, core::WallTime local_now);

}  // namespace ombrel::panel
