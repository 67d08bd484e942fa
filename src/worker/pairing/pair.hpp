// Pairing: what joining the account changes in the worker state.
//
//   settle_pairing_lost_notices(state)   once paired: the "pairing_lost" notices are done with
#pragma once

#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// With a device token present: every "pairing_lost" notice is marked read and dismissed; the list is
// saved (which drops them) when at least one was newly dismissed. Worker-state lock held.
void settle_pairing_lost_notices(WorkerState& state);

}  // namespace ombrel::worker
