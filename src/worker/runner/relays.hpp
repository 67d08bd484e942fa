// Relays from the phone: an e-mail code for a hold waiting at a code wall, and reviewer edits for a held
// form. They arrive inside the hold decisions (api/hold_decisions.hpp) that the decision poller and the
// hold runner fetch; these two steps take them out of each decision, in this order, with the worker-state
// lock held, and queue them for the hold runner, which enters a code or applies edits on its next pass.
//
//   for (const auto& decision : answer.decisions) {
//     accept_relayed_code(*guard, decision);
//     merge_relayed_edits(*guard, decision);
//   }
//
// Each queue keeps at most one entry per hold: a newer relay replaces an older one not yet taken.
#pragma once

#include "api/hold_decisions.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// Queues the decision's relayed code when its pick is held and waits at a code wall; a code for any other
// hold is dropped with a warning. The code itself is never logged.
void accept_relayed_code(WorkerState& state, const api::Decision& decision);

// Queues the decision's relayed edits that were not applied to its held pick yet, replacing the hold's
// waiting entry (and moving it to the back); when none is left, the hold's waiting entry goes. Nothing
// while the hold's page is being edited: a later decision that still carries the edits merges them then.
void merge_relayed_edits(WorkerState& state, const api::Decision& decision);

// Both, in their order.
void take_relays(WorkerState& state, const api::Decision& decision);

}  // namespace ombrel::worker
