/*
 * Sorts what a hold decision brings from the phone into the code queue and the edit queue of the
 * worker state. Each step leaves early unless its kind of relay is present and the pick is held,
 * then replaces the hold's older entry. Neither takes a lock itself.
 */
#include "worker/runner/relays.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/log/log.hpp"

namespace ombrel::worker {

void accept_relayed_code(WorkerState& state, const api::Decision& decision) {
  if (!decision.wall_code || decision.wall_code->type != api::kWallCodeRelayType) return;
  const auto held = state.jobs.held.find(decision.pick_id);
  // A set code_deadline is what marks a held pick as waiting for a code.
  if (held == state.jobs.held.end() || !held->second.code_deadline) {
    log::warn(log::target::kWorker,
              "a relayed code arrived for a hold that is not waiting on one; discarded");
    return;
  }
  std::erase_if(state.jobs.relayed_codes,
                [&](const RelayedCode& waiting) { return waiting.hold_id == decision.hold_id; });
  state.jobs.relayed_codes.push_back(
      RelayedCode{decision.pick_id, decision.hold_id, decision.wall_code->code});
  log::info(log::target::kWorker, "a code arrived from the phone for a held wall");
}

void merge_relayed_edits(WorkerState& state, const api::Decision& decision) {
  if (!decision.edits || decision.edits->type != api::kEditsRelayType || decision.edits->edits.empty())
    return;
  const auto held = state.jobs.held.find(decision.pick_id);
  if (held == state.jobs.held.end() || held->second.applying_edits) return;

  std::vector<EditRelay> remaining;
  // With edits 1, 2 and 3 relayed and 1 already applied, 2 and 3 are queued.
  for (const auto& edit : decision.edits->edits) {
    if (!held->second.applied_edit_ids.contains(edit.edit_id)) remaining.push_back(edit);
  }
  // Comes before the test for an empty list, so a waiting entry goes even when nothing replaces
  // it.
  std::erase_if(state.jobs.relayed_edits,
                [&](const PendingEdits& waiting) { return waiting.hold_id == decision.hold_id; });
  if (remaining.empty()) return;
  state.jobs.relayed_edits.push_back(PendingEdits{decision.pick_id, decision.hold_id, std::move(remaining)});
}

void take_relays(WorkerState& state, const api::Decision& decision) {
  accept_relayed_code(state, decision);
  merge_relayed_edits(state, decision);
}

}  // namespace ombrel::worker
