// Ending a held pick on this computer: it leaves `held` and held_picks.json, its today row is written,
// and it joins the finishing queue, where the hold runner gives its browser up (walls.hpp). The decision
// poller closes holds on the server's final statuses, the hold runner on a "skipped" it sees first; the
// one that finds the pick still held closes it, the other finds nothing to do.
//
//   if (auto closed = close_hold(*state, decision.pick_id, ClosedKind::Refilling))
//     queue_refill(*state, *closed, decision.refill_count);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "worker/state/runner_records.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// The today row of a hold closed with this kind, with the job's company; none for a refill (the refill
// writes its own) and for unpairing.
std::optional<std::pair<std::string, LogMark>> closed_hold_row(ClosedKind kind, std::string_view company);

// What the engine is told when the held page of a hold closed with this kind is given up.
std::string_view abandon_reason(ClosedKind kind);

// Removes the pick from `held` and held_picks.json, writes its row and appends it to the finishing queue
// (lock held). The removed hold; nothing when the pick was not held.
std::optional<HeldPick> close_hold(WorkerState& state, const std::string& pick_id, ClosedKind kind);

// Queues the closed hold to be filled again, with its row "Timed out, filling again · {}"; nothing when a
// refill of the same hold is queued already (lock held).
void queue_refill(WorkerState& state, const HeldPick& closed, std::int64_t refill_count);

}  // namespace ombrel::worker
