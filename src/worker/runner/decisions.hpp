// The decision poller: the task that waits on the server (a 25 s long poll of worker-hold/decision) for
// what happened to the open holds, takes the codes and edits the phone relayed (relays.hpp), and ends
// holds on the server's final statuses (close_hold.hpp). It does not act on approvals: the hold runner
// asks the same question without waiting on each pass and submits (hold_runner.hpp).
//
// It runs for the life of the process, whatever the pause or connection, and makes no request while no
// hold is open: it then waits for a hold to open, not on a timer. The worker-state lock is never held
// across the call or a pause. The stop ends the long poll and every pause at once, and so does the end of
// the pairing the poll was made for (its answer is then dropped).
#pragma once

#include <chrono>
#include <stop_token>

#include "api/hold_decisions.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/guarded.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// After a failed call, and after an answer in which every hold is decided but still held here.
inline constexpr std::chrono::seconds kDecisionPause{20};

// Applies one answer (lock held): the server's clock, the relays of every decision, each held pick's
// deadline and refill count, and the final statuses. True when the poller should pause before asking
// again: every decision is decided (an empty list is not) and at least one of their picks is still held.
bool apply_decisions(WorkerState& state, const api::DecisionResponse& answer);

// The task body; returns when `stop` is requested.
void decision_poller(core::Guarded<WorkerState>& state, const core::Clock& clock,
                     const std::stop_token& stop);

}  // namespace ombrel::worker
