// What the worker does when an engine process died: the crash marker for a later report, and the notice
// that tells the person.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/guarded.hpp"
#include "sidecar/environment.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// Adds the "Something crashed" notice (kind sidecar_crash, needs you), which a repeat within 600 s does
// not add again, and saves the notice list. Takes the worker-state lock itself, only for that.
void post_engine_crash_notice(core::Guarded<WorkerState>& state);

// The sidecar pool's crash-marker writer: writes last-crash.json in the data directory, then posts the
// engine-crash notice (one per marker). The pool calls it with its own lock held; taking the worker-state
// lock under it is safe because no task waits for the pool lock while holding the worker-state lock.
sidecar::CrashMarkerWriter engine_crash_writer(std::filesystem::path data_dir,
                                               std::weak_ptr<core::Guarded<WorkerState>> state);

}  // namespace ombrel::worker
