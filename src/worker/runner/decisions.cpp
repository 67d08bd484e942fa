/*
 * Asks the server about the open holds and applies each answer to the worker state under its lock.
 * decision_poller collects the hold ids under a read lock, makes the call without it, then sends
 * the answer through the pairing's gate to apply_decisions. That sets the clock offset and runs
 * apply_decision on each decision, which may close the hold and queue a refill. The result decides
 * whether the loop pauses before it asks again.
 */
#include "worker/runner/decisions.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/time/rfc3339.hpp"
#include "worker/intake/token_recheck.hpp"
#include "worker/runner/close_hold.hpp"
#include "worker/runner/relays.hpp"

namespace ombrel::worker {
namespace {

using api::Decision;
namespace status = api::decision_status;

constexpr std::string_view kRecheckLabel = "worker-hold-decision";

core::WallTime wall_time(core::UtcTime time) {
  return core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(time.time_since_epoch()));
}

// The kind a final status closes the hold with; none for statuses the poller leaves alone.
std::optional<ClosedKind> closing_kind(const Decision& decision, const HeldPick& held) {
  if (decision.status == status::kSkipped) return ClosedKind::Skipped;
  if (decision.status == status::kParked) return ClosedKind::TimedOut;
  if (decision.status == status::kExpired) {
    // With an expired status, a count of 0 or 1 has the hold filled again, while a count of 2 ends
    // it as timed out.
    return decision.refill_count > 1 ? ClosedKind::TimedOut : ClosedKind::Refilling;
  }
  if (decision.status == status::kClosed) {
    // A hold with a code deadline gets the row and the engine reason of a paused code instead of a
    // plain close.
    return held.code_deadline ? ClosedKind::CodePaused : ClosedKind::Closed;
  }
  if (decision.status == status::kAbandoned) return ClosedKind::Closed;
  return std::nullopt;
}

void apply_decision(WorkerState& state, const Decision& decision) {
  // Runs before the lookup, so relays are taken even when the pick is not held, and before a final
  // status can remove it.
  take_relays(state, decision);
  const auto found = state.jobs.held.find(decision.pick_id);
  if (found == state.jobs.held.end()) return;
  HeldPick& held = found->second;
  // A deadline that does not parse leaves the earlier one in place.
  if (const auto expires = core::parse_rfc3339(decision.expires_at)) held.expires_at = wall_time(*expires);
  held.refill_count = decision.refill_count;
  const auto kind = closing_kind(decision, held);
  if (!kind) return;
  // Closing erases the map entry, so `found` and `held` must not be used after this; the refill
  // works from the returned copy.
  const auto closed = close_hold(state, decision.pick_id, *kind);
  if (closed && *kind == ClosedKind::Refilling) queue_refill(state, *closed, decision.refill_count);
}

}  // namespace

bool apply_decisions(WorkerState& state, const api::DecisionResponse& answer) {
  set_clock_offset(state.run.clock_offset, *state.clock, answer.server_now);
  for (const auto& decision : answer.decisions) apply_decision(state, decision);
  const bool all_decided =
      !answer.decisions.empty() && std::all_of(answer.decisions.begin(), answer.decisions.end(),
                                               [](const Decision& d) { return d.decided; });
  // Looked up after the closes above, so picks just ended do not count. Of two decided holds, one
  // skipped and one still held gives true; both skipped gives false.
  const bool any_held = std::any_of(answer.decisions.begin(), answer.decisions.end(),
                                    [&](const Decision& d) { return state.jobs.held.contains(d.pick_id); });
  return all_decided && any_held;
}

void decision_poller(core::Guarded<WorkerState>& state, const core::Clock& clock,
                     const std::stop_token& stop) {
  const auto holds_open = state.watch([](const WorkerState& s) { return !s.jobs.held.empty(); });
  while (!stop.stop_requested()) {
    // Read before the holds are: one that opens between this line and the wait moves the
    // generation past `seen`, so the wait returns instead of missing it.
    const auto seen = holds_open.changes().generation();
    std::optional<PairedWork> work;
    std::vector<std::string> hold_ids;
    {
      const auto view = state.read();
      hold_ids.reserve(view->jobs.held.size());
      for (const auto& [pick_id, held] : view->jobs.held) hold_ids.push_back(held.hold_id);
      // Begun from the same view as the ids, so the work belongs to the pairing that holds them.
      if (!hold_ids.empty()) work.emplace(PairedWork::begin(state, *view, kRecheckLabel, stop));
    }
    if (hold_ids.empty()) {
      // Nothing to ask about until a hold opens.
      holds_open.changes().wait_until(clock, core::kNoDeadline, seen, stop);
      continue;
    }
    // Ends with the task or with the pairing whose holds it asks about.
    auto answer = api::hold_decisions(work->client(), std::move(hold_ids), api::kDecisionLongPollSeconds);
    if (stop.stop_requested()) return;
    if (!answer) {
      // Ended with the pairing it was made for: the holds it asked about are gone with it.
      if (!work->holds()) continue;
      if (answer.error().code_text() == api::kDeviceTokenInvalid) reverify_device_token(*work, kRecheckLabel);
      clock.sleep_for(kDecisionPause, stop);
      continue;
    }
    const auto applied = work->apply([&](WorkerState& s) { return apply_decisions(s, *answer); });
    // No value means the gate refused the answer; the loop then reads the holds again without a
    // pause.
    const bool pause = applied.value_or(false);
    if (pause) clock.sleep_for(kDecisionPause, stop);
  }
}

}  // namespace ombrel::worker
