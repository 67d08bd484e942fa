// The résumé-park sweep: once a résumé of the kit is on this computer, asks the backend to put picks
// parked for a missing résumé back into the queue, remembers which it requeued, and refreshes the
// needs-you list. Runs after every needs-you refresh and after a résumé is added or downloaded; its
// callers wait for it in their own task. The list fetch is handed in: it belongs to the needs-you refresh,
// which runs the sweep in turn.
#pragma once

#include <functional>
#include <stop_token>

#include "api/client.hpp"
#include "core/runtime/guarded.hpp"
#include "worker/state/paired_work.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// Fetches the needs-you list and stores it (refresh_needs_you_list in the needs-you refresh).
using NeedsYouListRefresh = std::function<void(const PairedWork&)>;

// Sends nothing without a résumé on disk or a "resume_missing" pick not requeued before, or once the
// work's pairing has ended. Every outcome is stored (through the work's gate) or logged. The lock is held
// to read the list (and hash the résumé files) and to store results, never during a call. The calls pass
// the work's gate: they and their retries end with its pairing, or at its stop.
void requeue_resume_parks(const PairedWork& work, const NeedsYouListRefresh& refresh_list);

}  // namespace ombrel::worker
