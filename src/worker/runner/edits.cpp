/*
 * Brings the edits a reviewer relayed into a held application, by one of two routes that the job's
 * portal decides. apply_on_page borrows the held browser, has the engine write the values and
 * reports those that took. refill_workday saves the values with the server instead, closes the
 * hold and queues a new fill from the updated pick. Both work from a copy of the held pick and
 * keep the state unlocked during engine and network calls, so they look the pick up again before
 * changing it.
 */
#include "worker/runner/edits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "api/edits_applied.hpp"
#include "api/hold_refill.hpp"
#include "core/json/free_value.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "hold_cache/hold_cache.hpp"
#include "portal/workday_account.hpp"
#include "sidecar/held_page.hpp"
#include "worker/runner/held_slot.hpp"
#include "worker/runner/run_helpers.hpp"
#include "worker/runner/today.hpp"

namespace ombrel::worker {
namespace {

// Returns a copy so that the lock ends here; the pick may be closed while the caller still works
// with it.
std::optional<HeldPick> held_copy(const RunnerEnv& env, const std::string& pick_id) {
  const auto state = env.state->read();
  const auto found = state->jobs.held.find(pick_id);
  if (found == state->jobs.held.end()) return std::nullopt;
  return found->second;
}

// Does nothing when the pick is no longer held, so callers may clear the flag without checking
// first.
void set_applying(const RunnerEnv& env, const std::string& pick_id, bool on) {
  auto state = env.state->lock();
  if (auto found = state->jobs.held.find(pick_id); found != state->jobs.held.end())
    found->second.applying_edits = on;
}

// The engine request: each label to its value, a later edit of the same label winning.
std::map<std::string, std::string> edits_by_label(const std::vector<EditRelay>& edits) {
  std::map<std::string, std::string> by_label;
  for (const auto& edit : edits) by_label.insert_or_assign(edit.label, edit.value);
  return by_label;
}

// The edits that took, in the relayed order; each that did not is logged.
std::vector<api::AppliedEdit> took(const PendingEdits& entry,
                                   const std::vector<sidecar::EditApplyResult>& results) {
  std::vector<api::AppliedEdit> applied;
  for (const auto& edit : entry.edits) {
    // Matched by label, so two edits of one label share a result. If City is set to Oslo and then
    // to Bergen, the engine gets only Bergen, and both edit ids are listed with the same text read
    // back.
    const auto result = std::find_if(results.begin(), results.end(), [&](const sidecar::EditApplyResult& r) {
      return r.label == edit.label;
    });
    if (result == results.end()) {
      log::warn(log::target::kWorker, "no result came back for edit label {} on hold {}", edit.label,
                entry.hold_id);
    } else if (!result->ok) {
      log::warn(log::target::kWorker, "the sidecar could not apply the edit to {}: {}", edit.label,
                result->detail);
    } else {
      applied.push_back({edit.edit_id, readback_text(result->after)});
    }
  }
  return applied;
}

void apply_on_page(const RunnerEnv& env, const PendingEdits& entry, const HeldPick& held) {
  // Each way out from here on must clear the flag again; the early returns call set_applying, and
  // the last path does it under its own lock.
  set_applying(env, entry.pick_id, true);
  std::expected<sidecar::RunOutcome, std::string> outcome = std::unexpected(std::string());
  if (auto loan = borrow_held_slot(env, held)) {
    auto answer = sidecar::apply_edits(loan->process(), held.engine_hold_id, edits_by_label(entry.edits));
    // Given back before the answer is examined, so a failed apply releases the slot as well.
    sidecar::give_back(*loan);
    if (answer) {
      outcome = std::move(*answer);
    } else {
      outcome = std::unexpected(std::move(answer.error().message));
    }
  } else {
    outcome = std::unexpected(std::move(loan.error().message));
  }
  if (!outcome) {
    log::warn(log::target::kWorker, "applying reviewer edits failed for hold {}: {}", entry.hold_id,
              outcome.error());
    set_applying(env, entry.pick_id, false);
    return;
  }

  const auto applied = took(entry, outcome->edits);
  if (applied.empty()) {
    set_applying(env, entry.pick_id, false);
    return;
  }
  // The pairing may have ended while the engine was at work. The check comes before the client is
  // made, so the edits are not reported under the next pairing.
  if (!env.in_run_pairing(*env.state->read())) {
    set_applying(env, entry.pick_id, false);
    (void)dropped_with_run("edits", held.pick.job.company);
    return;
  }
  const api::ApiClient client = env.client();
  // Sent without the state lock, which is why the pick is looked up afresh afterwards.
  const auto reported = api::post_edits_applied(client, entry.hold_id, applied, api::new_idempotency_key());
  if (reported) {
    log::info(log::target::kWorker, "applied {} reviewer edit(s) on hold {}", applied.size(), entry.hold_id);
  } else {
    log::warn(log::target::kWorker, "edits-applied POST failed for hold {}: {}", entry.hold_id,
              reported.error().code_text());
  }

  auto state = env.state->lock();
  const auto found = state->jobs.held.find(entry.pick_id);
  if (found == state->jobs.held.end()) return;
  HeldPick& now_held = found->second;
  now_held.applying_edits = false;
  // Counted in server time, the local clock corrected by the offset. It is set even after a failed
  // report, since the values are on the page by then.
  now_held.edited_until = server_now(env.clock().wall_now(), state->run.clock_offset) + kEditedShownFor;
  // After a failed report the ids stay unremembered: a later relay applies and reports them again.
  if (reported) {
    // Only edits that took are remembered; one the engine refused keeps its id out of the set.
    for (const auto& edit : applied) now_held.applied_edit_ids.insert(edit.edit_id);
  }
}

// The updated pick the server keeps for the hold; the held copy when it sends none (or another pick).
records::PullPick saved_pick(const api::ApiClient& client, const HeldPick& held) {
  const auto refreshed = api::refill_hold(
      client, api::HoldRefillRequest{held.hold_id, api::new_idempotency_key(), std::nullopt, std::string()});
  if (!refreshed) {
    log::warn(log::target::kWorker, "could not fetch the saved answer for hold {}: {}", held.hold_id,
              refreshed.error().code_text());
    return held.pick;
  }
  if (!refreshed->pull_item) return held.pick;
  // The hold stays tied to one pick, so an answer naming another is not used for the refill.
  if (refreshed->pull_item->pick_id != held.pick.pick_id) {
    log::warn(log::target::kWorker, "the saved answer for hold {} named another pick; filling the held one",
              held.hold_id);
    return held.pick;
  }
  return *refreshed->pull_item;
}

// The order matters: save the edits, fetch the pick, then close the hold. A failed save returns
// with the hold still open and unchanged, and fetching after the save lets the server's pick
// include the new answer.
void refill_workday(const RunnerEnv& env, const PendingEdits& entry, const HeldPick& held) {
  if (!env.in_run_pairing(*env.state->read())) {
    (void)dropped_with_run("edits", held.pick.job.company);
    return;
  }
  const api::ApiClient client = env.client();
  std::vector<api::AppliedEdit> saved;
  saved.reserve(entry.edits.size());
  // Nothing is read back from a page on this route, so the relayed value itself is reported.
  for (const auto& edit : entry.edits) saved.push_back({edit.edit_id, edit.value});
  if (auto reported =
          api::post_edits_applied(client, entry.hold_id, std::move(saved), api::new_idempotency_key());
      !reported) {
    log::warn(log::target::kWorker, "saving a Workday edit failed for hold {}: {}", entry.hold_id,
              reported.error().code_text());
    return;
  }
  records::PullPick pick = saved_pick(client, held);

  auto state = env.state->lock();
  // The hold may have been closed during the two calls; whoever closed it has then settled its row
  // and any refill, so nothing is added here.
  const auto found = state->jobs.held.find(entry.pick_id);
  if (found == state->jobs.held.end()) return;
  HeldPick removed = std::move(found->second);
  state->jobs.held.erase(found);
  hold_cache::remove(env.data_dir(), removed.hold_id);
  add_today_row(state->rows, env.clock().wall_now(),
                fmt::format("Updating your answer, filling again · {}", removed.pick.job.company),
                LogMark::Asked, removed.pick.job.company);
  // Both are taken out before `removed` is moved into the finishing queue, because the steps below
  // still need them.
  const std::int64_t refill_count = removed.refill_count;
  const std::string hold_id = removed.hold_id;
  state->jobs.finishing.push_back(ClosedHold{std::move(removed), ClosedKind::Refilling});
  // Other edits waiting for this hold are dropped along with it.
  std::erase_if(state->jobs.relayed_edits,
                [&](const PendingEdits& waiting) { return waiting.hold_id == hold_id; });
  // One refill per hold: when an entry is already queued it stays as it is, and the pick fetched
  // above is not used. A new entry carries the count over without raising it.
  const bool queued = std::any_of(state->jobs.refills.begin(), state->jobs.refills.end(),
                                  [&](const RefillEntry& refill) { return refill.hold_id == hold_id; });
  if (!queued) {
    RefillEntry refill;
    refill.pick = std::move(pick);
    refill.hold_id = hold_id;
    refill.refill_count = refill_count;
    state->jobs.refills.push_back(std::move(refill));
  }
  log::info(log::target::kWorker, "a Workday edit was saved; the hold is closing to be filled again");
}

}  // namespace

// Turns the value read back from the page into plain text. A string comes out without JSON quotes,
// null becomes empty text, and numbers, arrays and objects are written as JSON.
std::string readback_text(const nlohmann::json& after) {
  if (after.is_null()) return {};
  if (after.is_boolean()) return after.get<bool>() ? "true" : "false";
  if (after.is_string()) return after.get<std::string>();
  return json::write(after);
}

// Edits for a pick that is no longer held are passed over, with no log line and no report.
void apply_reviewer_edits(const RunnerEnv& env, const PendingEdits& entry) {
  const auto held = held_copy(env, entry.pick_id);
  if (!held) return;
  if (portal::is_workday(held->pick.job.ats)) {
    refill_workday(env, entry, *held);
  } else {
    apply_on_page(env, entry, *held);
  }
}

}  // namespace ombrel::worker
