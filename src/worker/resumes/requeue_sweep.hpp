// The résumé-park sweep: once a résumé of the kit is on this computer, asks the backend to put picks
// parked for a missing résumé back into the queue, remembers which it requeued, and refreshes the
// needs-you list. Runs after every needs-you refresh and after a résumé is added or downloaded; its
// callers wait for it in their own task.
#pragma once

#include "core/runtime/guarded.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// Sends nothing without a résumé on disk or a "resume_missing" pick not requeued before. Every outcome is
// stored or logged. The lock is held to read the list (and hash the résumé files) and to store results,
// never during a call. `stop` (the calling task's) ends the calls and their waits.
void requeue_resume_parks(core::Guarded<WorkerState>& state, const std::stop_token& stop = {});

}  // namespace ombrel::worker
