/*
 * Takes a finished hold out of the worker state and, when asked, queues it to be filled again.
 * close_hold moves the pick out of `held` into `finishing` and returns a copy, from which
 * queue_refill builds its entry in `refills`. Neither takes a lock, so both steps belong under the
 * one lock the caller holds.
 */
#include "worker/runner/close_hold.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "hold_cache/hold_cache.hpp"
#include "worker/runner/today.hpp"

namespace ombrel::worker {

std::optional<std::pair<std::string, LogMark>> closed_hold_row(ClosedKind kind, std::string_view company) {
  switch (kind) {
    case ClosedKind::Skipped:
      return std::pair{fmt::format("Skipped by you · {}", company), LogMark::Skipped};
    case ClosedKind::TimedOut:
      return std::pair{fmt::format("Timed out · {}", company), LogMark::Asked};
    case ClosedKind::Closed:
      return std::pair{fmt::format("Closed · {}", company), LogMark::Skipped};
    case ClosedKind::CodePaused:
      return std::pair{fmt::format("Paused for code · {}", company), LogMark::Code};
    case ClosedKind::Refilling:
    case ClosedKind::Unpaired:
      break;
  }
  return std::nullopt;
}

std::string_view abandon_reason(ClosedKind kind) {
  switch (kind) {
    case ClosedKind::Skipped:
      return "the reviewer skipped it";
    case ClosedKind::TimedOut:
    case ClosedKind::Refilling:
      return "the review window closed";
    case ClosedKind::Closed:
      return "the server closed the hold";
    case ClosedKind::Unpaired:
      return "this device was unpaired";
    case ClosedKind::CodePaused:
      return "the code window closed";
  }
  // Reached only by a value that no case names; it then reads as a close by the server.
  return "the server closed the hold";
}

std::optional<HeldPick> close_hold(WorkerState& state, const std::string& pick_id, ClosedKind kind) {
  const auto found = state.jobs.held.find(pick_id);
  if (found == state.jobs.held.end()) return std::nullopt;
  // Moved out before the erase, which destroys the map entry that `found` points to.
  HeldPick held = std::move(found->second);
  state.jobs.held.erase(found);
  hold_cache::remove(state.data_dir, held.hold_id);
  if (auto row = closed_hold_row(kind, held.pick.job.company)) {
    add_today_row(state.rows, state.clock->wall_now(), std::move(row->first), row->second,
                  held.pick.job.company);
  }
  // Copied, not moved, because the caller still gets `held` back and may hand it to queue_refill.
  state.jobs.finishing.push_back(ClosedHold{held, kind});
  return held;
}

void queue_refill(WorkerState& state, const HeldPick& closed, std::int64_t refill_count) {
  // Checked before anything is written, so a second call for the same hold adds neither another
  // row nor another entry.
  const bool queued = std::any_of(state.jobs.refills.begin(), state.jobs.refills.end(),
                                  [&](const RefillEntry& entry) { return entry.hold_id == closed.hold_id; });
  if (queued) return;
  add_today_row(state.rows, state.clock->wall_now(),
                fmt::format("Timed out, filling again · {}", closed.pick.job.company), LogMark::Asked,
                closed.pick.job.company);
  RefillEntry entry;
  entry.pick = closed.pick;
  entry.hold_id = closed.hold_id;
  entry.refill_count = refill_count;
  state.jobs.refills.push_back(std::move(entry));
}

}  // namespace ombrel::worker
