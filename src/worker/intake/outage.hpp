// One network outage at a time, shared by every background caller of the backend: a log line when the
// backend stops answering, one "offline" notice once it has lasted a minute, and on recovery a log line
// and the same notice rewritten as resolved. Both run under the caller's worker-state lock and do no
// network input or output; the callers keep the offline flag themselves.
#pragma once

#include <chrono>

#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// An outage is worth a notice once it has lasted this long.
inline constexpr std::chrono::seconds kOutageNoticeAfter{60};

// After a call that got no answer: opens the outage (or keeps the open one) and posts its notice once it
// is old enough.
void network_outage_start(WorkerState& state);

// After a call that got an answer: closes the outage, and rewrites its notice as resolved.
void network_outage_end(WorkerState& state);

}  // namespace ombrel::worker
