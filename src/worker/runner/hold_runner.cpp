#include "worker/runner/hold_runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "api/hold_decisions.hpp"
#include "api/state_records.hpp"
#include "core/log/log.hpp"
#include "core/runtime/change_signal.hpp"
#include "core/runtime/doubling_wait.hpp"
#include "core/saturating.hpp"
#include "sidecar/resume_paths.hpp"
#include "worker/files/files.hpp"
#include "worker/intake/account_settings.hpp"
#include "worker/intake/quiet_hours.hpp"
#include "worker/resumes/staging.hpp"
#include "worker/runner/close_hold.hpp"
#include "worker/runner/fill.hpp"
#include "worker/runner/handoff.hpp"
#include "worker/runner/kept_receipts.hpp"
#include "worker/runner/receipt.hpp"
#include "worker/runner/relays.hpp"
#include "worker/runner/run_helpers.hpp"
#include "worker/runner/shots.hpp"
#include "worker/runner/today.hpp"
#include "worker/runner/walls.hpp"

namespace ombrel::worker {
namespace {

namespace status = api::decision_status;

bool gated(const WorkerState& state) {
  return state.run.paused || !state.api.device_token() || state.run.offline;
}

// No fill or refill starts before the account has said whether it may (paused, quiet hours, the pace):
// until this pairing's settings are applied, picks and refills wait.
bool fills_wait_for_settings(const WorkerState& state) { return !account_settings_known(state); }

bool slot_free_for_fill(const RunnerEnv& env) { return env.pool->lock().choose_slot(false).has_value(); }

void log_refill_waiting(const RefillEntry& entry) {
  log::info(log::target::kWorker, "refill for {} waiting for a free browser (refill {} of {})",
            entry.pick.job.company, core::saturating_add<std::int64_t>(entry.refill_count, 1), kMaxRefills);
}

// An entry taken from a list, with the run it begins (pinned to the pairing it was relayed under).
template <typename Entry>
struct Taken {
  Entry entry;
  RunnerEnv run;
};

template <typename Entry>
std::optional<Taken<Entry>> take_first(std::vector<Entry> JobState::*list, const RunnerEnv& env) {
  {
    const auto view = env.state->read();
    if ((view->jobs.*list).empty()) return std::nullopt;
  }
  auto state = env.state->lock();
  auto& entries = state->jobs.*list;
  if (entries.empty()) return std::nullopt;
  Entry first = std::move(entries.front());
  entries.erase(entries.begin());
  return Taken<Entry>{std::move(first), env.for_run(*state)};
}

// Step 6: the first approval or skip that can be acted on now. An approval whose pick is not held (any
// more) or already waits at a code wall was submitted, or needs no submit: it is passed over, so it
// neither blocks the decisions behind it nor submits a page twice. A decision with relayed edits waits
// for them to be applied.
std::optional<api::Decision> actionable(const WorkerState& state,
                                        const std::vector<api::Decision>& decisions) {
  for (const auto& decision : decisions) {
    if (decision.carries_edits()) continue;
    const auto held = state.jobs.held.find(decision.pick_id);
    if (decision.status == status::kSkipped) {
      if (held != state.jobs.held.end()) return decision;
    } else if (decision.status == status::kApproved) {
      if (held != state.jobs.held.end() && !held->second.code_deadline && !held->second.awaiting_code)
        return decision;
    }
  }
  return std::nullopt;
}

bool act_on_decisions(const RunnerEnv& env, const HoldRunnerOps& ops) {
  std::optional<RunnerEnv> run;
  std::vector<std::string> hold_ids;
  {
    const auto view = env.state->read();
    if (view->jobs.held.empty()) return false;
    run.emplace(env.for_run(*view));
    for (const auto& [pick_id, held] : view->jobs.held) hold_ids.push_back(held.hold_id);
  }
  auto answer = api::hold_decisions(run->client(), std::move(hold_ids), 0);
  if (!answer || answer->decisions.empty()) return false;
  std::optional<api::Decision> chosen;
  {
    auto state = env.state->lock();
    // Asked about the holds of a pairing that has ended since: its relays and decisions went with it.
    if (!run->in_run_pairing(*state)) {
      state.release();
      log::info(log::target::kWorker,
                "the hold decisions went with the pairing that ended while they were asked");
      return false;
    }
    for (const auto& decision : answer->decisions) take_relays(*state, decision);
    chosen = actionable(*state, answer->decisions);
  }
  if (!chosen) return false;
  if (chosen->status == status::kApproved) {
    auto submitted = ops.submit_approved(*run, chosen->pick_id);
    if (!submitted) {
      log::warn(log::target::kWorker, "finishing {} failed: {}", chosen->pick_id, submitted.error());
      clear_current_job(*env.state->lock());
    }
    return true;
  }
  auto state = env.state->lock();
  if (run->in_run_pairing(*state)) close_hold(*state, chosen->pick_id, ClosedKind::Skipped);
  return true;
}

bool close_one_expired(const RunnerEnv& env) {
  std::optional<std::string> pick_id;
  {
    const auto view = env.state->read();
    const auto now = server_now(env.clock().wall_now(), view->run.clock_offset);
    for (const auto& [id, held] : view->jobs.held) {
      if (!held.engine_closed && !held.code_deadline && held.expires_at <= now) {
        pick_id = id;
        break;
      }
    }
  }
  if (!pick_id) return false;
  close_expired_hold(env, *pick_id);
  return true;
}

// After a refill's fill, by how it went. A run that ended (held, receipted, parked, handed off) ends the
// refill. One that did not start waits: its wait is logged once, and it looks again after the first pause,
// so an engine that will not start is not started again on every pass. One to run again (its window was
// closed) goes on the next pass. Only an engine run that failed counts: it pauses longer each time, and
// after kRefillRunLimit of them the refill is given up as an expired hold is.
void settle_refill(const RunnerEnv& env, const RefillEntry& entry, FillEnd end) {
  bool first_wait = false;
  std::optional<std::uint32_t> gave_up_after;
  {
    auto state = env.state->lock();
    auto& refills = state->jobs.refills;
    const auto same_hold = [&](const RefillEntry& other) { return other.hold_id == entry.hold_id; };
    const auto found = std::find_if(refills.begin(), refills.end(), same_hold);
    if (found == refills.end()) return;
    switch (end) {
      case FillEnd::Ended:
        std::erase_if(refills, same_hold);
        return;
      case FillEnd::NotStarted:
        first_wait = !std::exchange(found->waiting_logged, true);
        found->retry_at = env.clock().deadline_after(refill_pause(1));
        break;
      case FillEnd::Again:
        found->started = true;
        found->waiting_logged = false;
        return;
      case FillEnd::Failed:
        found->started = true;
        found->waiting_logged = false;
        found->failed_runs = core::saturating_add<std::uint32_t>(found->failed_runs, 1);
        if (found->failed_runs < kRefillRunLimit) {
          found->retry_at = env.clock().deadline_after(refill_pause(found->failed_runs));
          return;
        }
        gave_up_after = found->failed_runs;
        refills.erase(found);
        add_today_row(state->rows, env.clock().wall_now(),
                      fmt::format("Timed out · {}", entry.pick.job.company), LogMark::Asked,
                      entry.pick.job.company);
        break;
    }
  }
  if (first_wait) log_refill_waiting(entry);
  if (gave_up_after) {
    log::warn(log::target::kWorker, "gave up refilling {} after {} runs that did not renew its hold",
              entry.pick.job.company, *gave_up_after);
    remove_shots(env.data_dir(), entry.pick.pick_id);
  }
}

// Step 8. Acted when a refill was tried; a refill waiting for a browser lets the pass go on.
bool start_refill(const RunnerEnv& env) {
  {
    const auto view = env.state->read();
    if (view->jobs.refills.empty() || fills_wait_for_settings(*view)) return false;
  }
  const bool free = slot_free_for_fill(env);
  std::optional<RefillEntry> entry;
  std::optional<RunnerEnv> run;
  bool first_wait = false;
  {
    auto state = env.state->lock();
    if (fills_wait_for_settings(*state)) return false;
    const auto now = env.clock().now();
    const auto due = std::find_if(state->jobs.refills.begin(), state->jobs.refills.end(),
                                  [&](const RefillEntry& refill) { return refill.retry_at <= now; });
    if (due == state->jobs.refills.end()) return false;
    if (free) {
      entry = *due;
      run.emplace(env.for_run(*state));
    } else {
      first_wait = !std::exchange(due->waiting_logged, true);
      if (first_wait) entry = *due;
    }
  }
  if (!free) {
    if (first_wait) log_refill_waiting(*entry);
    return false;
  }
  log::info(log::target::kWorker, "refilling {} (refill {} of {})", entry->pick.job.company,
            core::saturating_add<std::int64_t>(entry->refill_count, 1), kMaxRefills);
  auto filled = fill_and_report(*run, entry->pick, *entry);
  if (!filled.result) {
    log::warn(log::target::kWorker, "refill failed: {}", filled.result.error());
    clear_current_job(*env.state->lock());
  }
  settle_refill(env, *entry, filled.end);
  return true;
}

// Whether a pick may start during quiet hours: its site's hold window (else "other") says stateless.
bool fills_in_quiet_hours(const WorkerState& state, const records::PullPick& pick) {
  const auto* window = api::site_hold_window(state.intake.ats_hold_windows, pick.job.ats);
  return window != nullptr && window->stateless;
}

// The first queued pick a new fill may take now, `quiet` or not: hand-off picks are the hand-off runner's.
const records::PullPick* first_fill_pick(const WorkerState& state, bool quiet) {
  for (const auto& entry : state.jobs.queue) {
    if (entry.pick.is_handoff()) continue;
    if (!quiet || fills_in_quiet_hours(state, entry.pick)) return &entry.pick;
  }
  return nullptr;
}

void reset_breaker(const RunnerEnv& env) {
  bool reset = false;
  {
    auto state = env.state->lock();
    if (state->jobs.resume_breaker >= kResumeBreakerTrip) {
      state->jobs.resume_breaker = 0;
      reset = true;
    }
  }
  if (reset) {
    log::info(log::target::kWorker,
              "resume file found on disk; resuming job claims after the resume_missing circuit breaker");
  }
}

bool has_resume_paths(const RunnerEnv& env, const records::PullPick& pick) {
  const auto resumes = env.data_dir() / "resumes";
  const sidecar::FindResume find = [&](const records::ResumeRendition& rendition) {
    return find_resume_by_sha256(resumes, rendition.sha256, rendition.name);
  };
  const auto paths = sidecar::pick_resume_paths(pick.resume_renditions, find, resume_stager(env.data_dir()));
  return paths.resume_path || paths.resume_pdf_path;
}

// Step 9. Acted when a fill was started.
bool start_new_fill(const RunnerEnv& env) {
  std::uint32_t streak = 0;
  std::vector<records::ResumeRendition> kit;
  {
    const auto view = env.state->read();
    streak = view->jobs.resume_breaker;
    if (streak >= kResumeBreakerTrip) kit = view->resumes.kit;
  }
  if (streak >= kResumeBreakerTrip && resume_on_disk(env.data_dir() / "resumes", kit)) reset_breaker(env);

  std::optional<records::PullPick> pick;
  std::optional<RunnerEnv> run;
  {
    const auto view = env.state->read();
    if (env.clock().now() < view->jobs.next_fill_at || view->jobs.queue.empty() ||
        fills_wait_for_settings(*view)) {
      return false;
    }
    if (const auto* first = first_fill_pick(*view, in_quiet_hours(*view))) {
      pick = *first;
      run.emplace(env.for_run(*view));
    }
    streak = view->jobs.resume_breaker;
  }
  if (!pick) return false;
  if (streak >= kResumeBreakerTrip) {
    if (!has_resume_paths(env, *pick)) return false;
    reset_breaker(env);
  }
  if (!slot_free_for_fill(env)) return false;
  {
    auto state = env.state->lock();
    state->jobs.next_fill_at = env.clock().deadline_after(pace_interval(state->config.pace_per_hour));
  }
  auto filled = fill_pick(*run, *pick, std::nullopt);
  if (!filled) {
    log::warn(log::target::kWorker, "hold failed: {}", filled.error());
    clear_current_job(*env.state->lock());
  }
  return true;
}

bool fill_pick_queued(const WorkerState& state) {
  return std::any_of(state.jobs.queue.begin(), state.jobs.queue.end(),
                     [](const QueuedPick& entry) { return !entry.pick.is_handoff(); });
}

// When quiet hours next begin or end, on the runner's clock; kNoDeadline when they never do. The edge is on
// the wall clock: the wait for it is cut to kLongestQuietWait.
core::MonoTime quiet_edge_due(const QuietHoursNow& quiet, core::MonoTime now) {
  if (!quiet.edge_in) return core::kNoDeadline;
  return core::saturating_add(now, std::min<core::Duration>(*quiet.edge_in, kLongestQuietWait));
}

// When a queued pick may start a new fill by the pace and the quiet hours: kNoDeadline when none may until
// something changes (no pick waits for a fill, or quiet hours that never end hold every one back).
core::MonoTime new_fill_due(const WorkerState& state, const QuietHoursNow& quiet, core::MonoTime now) {
  if (!fill_pick_queued(state)) return core::kNoDeadline;
  if (!quiet.quiet || first_fill_pick(state, true) != nullptr) return state.jobs.next_fill_at;
  return std::max(state.jobs.next_fill_at, quiet_edge_due(quiet, now));
}

// When quiet hours beginning or ending puts another pick first: kNoDeadline when the pick first now is
// first on the edge's other side too, or none is.
core::MonoTime first_pick_turns(const WorkerState& state, const QuietHoursNow& quiet, core::MonoTime now) {
  const auto* after_edge = first_fill_pick(state, !quiet.quiet);
  if (after_edge == nullptr || after_edge == first_fill_pick(state, quiet.quiet)) return core::kNoDeadline;
  return quiet_edge_due(quiet, now);
}

// When nothing was done: look again after the gap while something is open that every pass looks at, else
// at a change of the state or when the next piece of work falls due. Refills and new fills fall due only
// with a browser free for them (the pool marks a slot it frees as a change), a new fill by the pace and the
// quiet hours. A due fill the résumé breaker held back waits for a change of what lets it go (the
// breaker's part of HoldRunnerInputs), or for quiet hours to begin or end when that puts another pick first.
core::NextPass after_idle_pass(const RunnerEnv& env) {
  // The pool's lock is never taken with the state's.
  const bool slot_free = slot_free_for_fill(env);
  const auto view = env.state->read();
  if (view->run.shutting_down) return core::NextPass::end();
  if (!view->jobs.finishing.empty() || !view->handoff.entries.empty()) return core::NextPass::soon();
  if (gated(*view)) return core::NextPass::on_change();
  if (!view->jobs.held.empty() || !view->jobs.relayed_codes.empty() || !view->jobs.relayed_edits.empty()) {
    return core::NextPass::soon();
  }
  const auto now = env.clock().now();
  auto due = core::kNoDeadline;
  if (const auto receipt = next_kept_receipt_due(*view)) due = std::min(due, *receipt);
  // Refills and picks waiting for the account's settings are looked at when the settings arrive.
  if (slot_free && !fills_wait_for_settings(*view)) {
    for (const auto& refill : view->jobs.refills) due = std::min(due, refill.retry_at);
    const auto quiet = quiet_hours_now(*view);
    const auto fill_due = new_fill_due(*view, quiet, now);
    if (fill_due > now || view->jobs.resume_breaker < kResumeBreakerTrip) {
      due = std::min(due, fill_due);
    } else {
      due = std::min(due, first_pick_turns(*view, quiet, now));
    }
  }
  if (due <= now) return core::NextPass::soon();
  return core::NextPass::on_change_or(due);
}

// Folds a value into a digest of the runner's inputs: a few short texts hashed, nothing allocated. Two
// inputs that differ yet give one 64-bit digest, and so lose a wake, are too rare to weigh.
void fold(std::uint64_t& digest, std::uint64_t value) {
  digest ^= value + 0x9e3779b97f4a7c15ULL + (digest << 6) + (digest >> 2);
}

void fold(std::uint64_t& digest, std::string_view text) { fold(digest, std::hash<std::string_view>{}(text)); }

// What decides whether a rendition list finds a file: which rows are chosen and the files they name.
void fold_renditions(std::uint64_t& digest, const std::vector<records::ResumeRendition>& renditions) {
  fold(digest, renditions.size());
  for (const auto& rendition : renditions) {
    fold(digest, rendition.id);
    fold(digest, rendition.sha256);
    fold(digest, std::uint64_t{rendition.chosen});
  }
}

void fold_pick(std::uint64_t& digest, const records::PullPick* pick) {
  if (pick == nullptr) return fold(digest, std::uint64_t{0});
  fold(digest, pick->pick_id);
  fold_renditions(digest, pick->resume_renditions);
}

// Both picks a pass may take, in quiet hours and out of them, so that a write changing either wakes the
// runner. Quiet hours beginning or ending is a time, not a write: the runner's wait keeps it as a deadline
// whenever it puts another pick first (after_idle_pass).
std::uint64_t first_picks_digest(const WorkerState& state) {
  std::uint64_t digest = 0;
  fold_pick(digest, first_fill_pick(state, false));
  if (state.intake.quiet_hours) fold_pick(digest, first_fill_pick(state, true));
  return digest;
}

std::uint64_t kit_digest(const WorkerState& state) {
  std::uint64_t digest = 0;
  fold_renditions(digest, state.resumes.kit);
  return digest;
}

}  // namespace

HoldRunnerInputs hold_runner_inputs(const WorkerState& state) {
  HoldRunnerInputs inputs{.shutting_down = state.run.shutting_down,
                          .gated = gated(state),
                          .settings_known = account_settings_known(state),
                          .finishing = !state.jobs.finishing.empty(),
                          .handoffs = !state.handoff.entries.empty(),
                          .held = !state.jobs.held.empty(),
                          .relayed = !state.jobs.relayed_codes.empty() || !state.jobs.relayed_edits.empty(),
                          .receipt_due = next_kept_receipt_due(state),
                          .refills = state.jobs.refills.size(),
                          .fill_waits = fill_pick_queued(state),
                          .next_fill_at = state.jobs.next_fill_at,
                          .fill_rules = state.intake.fill_rules,
                          .breaker_tripped = state.jobs.resume_breaker >= kResumeBreakerTrip};
  if (inputs.breaker_tripped) {
    inputs.first_picks = first_picks_digest(state);
    inputs.resume_kit = kit_digest(state);
    inputs.resume_files = state.resumes.files_placed;
    inputs.resume_transfers = state.resumes.transfers.size();
  }
  for (const auto& refill : state.jobs.refills) {
    inputs.refill_due = std::min(inputs.refill_due, refill.retry_at);
  }
  return inputs;
}

core::Duration refill_pause(std::uint32_t failed_runs) {
  return core::doubling_wait(kRefillFirstPause, failed_runs);
}

std::chrono::seconds pace_interval(std::uint32_t per_hour) {
  return std::chrono::seconds(3600 / std::max<std::uint32_t>(per_hour, 1));
}

PassResult hold_runner_pass(const RunnerEnv& env, const HoldRunnerOps& ops) {
  if (env.state->read()->run.shutting_down) return PassResult::ShuttingDown;

  std::optional<ClosedHold> closing;
  {
    const auto view = env.state->read();
    if (!view->jobs.finishing.empty()) closing = view->jobs.finishing.front();
  }
  if (closing) {
    finish_closed_hold(env, *closing);
    return PassResult::Acted;
  }

  watch_handoffs(env);

  if (gated(*env.state->read())) return PassResult::Idle;

  if (retry_kept_receipt(env)) return PassResult::Acted;
  if (auto code = take_first(&JobState::relayed_codes, env)) {
    enter_relayed_code(code->run, code->entry);
    return PassResult::Acted;
  }
  if (auto edits = take_first(&JobState::relayed_edits, env)) {
    ops.apply_reviewer_edits(edits->run, edits->entry);
    return PassResult::Acted;
  }
  if (act_on_decisions(env, ops)) return PassResult::Acted;
  if (close_one_expired(env)) return PassResult::Acted;
  if (start_refill(env)) return PassResult::Acted;
  if (start_new_fill(env)) return PassResult::Acted;
  return PassResult::Idle;
}

void hold_runner(const RunnerEnv& env, const HoldRunnerOps& ops) {
  const auto inputs = env.state->watch(hold_runner_inputs);
  // The first pass, too, comes after the gap (the start-up's own work goes first); a shutdown meanwhile
  // ends the task at once.
  const auto first = env.clock().deadline_after(kHoldRunnerGap);
  while (true) {
    const auto seen = inputs.changes().generation();
    if (env.state->read()->run.shutting_down) return;
    const auto woke = inputs.changes().wait_until(env.clock(), first, seen, env.stop);
    if (woke == core::ChangeSignal::Wake::Stopped) return;
    if (woke == core::ChangeSignal::Wake::DeadlinePassed) break;
  }
  core::repeat_on_changes(inputs.changes(), env.clock(), env.stop, kHoldRunnerGap, [&] {
    switch (hold_runner_pass(env, ops)) {
      case PassResult::ShuttingDown:
        return core::NextPass::end();
      case PassResult::Acted:
        return core::NextPass::soon();
      case PassResult::Idle:
        break;
    }
    return after_idle_pass(env);
  });
}

}  // namespace ombrel::worker
