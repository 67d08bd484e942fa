// One fetch of the needs-you list with a backend context already copied out of the worker state, and the
// bookkeeping of its outcome. Used by the needs-you refresh and by the résumé-park sweep after it
// requeued picks.
#pragma once

#include "api/client.hpp"
#include "core/runtime/guarded.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// Rows: stored in place of the old ones (the first rows into an empty list open the needs-you tab), the
// stale and loading marks cleared, an open outage closed. Failure: the old rows stay and are marked
// stale; a rejected device token is re-verified first, an unreachable backend opens or continues the
// outage. No lock is held during the call or the re-check.
void refresh_needs_you_list(core::Guarded<WorkerState>& state, const api::ApiClient& client);

}  // namespace ombrel::worker
