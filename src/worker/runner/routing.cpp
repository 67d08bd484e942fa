#include "worker/runner/routing.hpp"

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "sidecar/call.hpp"
#include "sidecar/commands.hpp"
#include "worker/notices/notice.hpp"
#include "worker/runner/handoff.hpp"
#include "worker/runner/hold.hpp"
#include "worker/runner/park.hpp"
#include "worker/runner/receipt.hpp"
#include "worker/runner/run_helpers.hpp"
#include "worker/runner/today.hpp"

namespace ombrel::worker {
namespace {

constexpr std::string_view kStoppedBeforeHeld = "the engine stopped before the form was held";
constexpr std::string_view kClosedTwice = "the browser window was closed twice";
constexpr std::string_view kParkedPageReason = "the pick was parked";

void report_engine_error(const RunnerEnv& env, const records::PullPick& pick,
                         const sidecar::RunOutcome& outcome, std::size_t slot) {
  std::vector<std::string> tail;
  {
    auto locked = env.pool->lock();
    if (slot < locked.slot_count() && locked.slot(slot).process() != nullptr) {
      tail = sidecar::stderr_tail(*locked.slot(slot).process());
    }
  }
  if (log::enabled(log::Level::Warn, log::target::kWorker)) {
    log::warn(log::target::kWorker, "{}", log_engine_error(pick.job.company, outcome.engine, tail));
  }
  auto state = env.state->lock();
  if (!env.in_run_pairing(*state)) return;
  add_notice(*state, {.kind = NoticeKind::EngineErrorStopped,
                      .severity = NoticeSeverity::Info,
                      .title = "A fill stopped early.",
                      .detail = fmt::format("Ombrel will try again. ({})", pick.job.company),
                      .link = NoticeLink{pick.pick_id},
                      .names = {pick.job.company}});
}

FillReport route_park(const RunnerEnv& env, const RunToRoute& run, const records::ParkInfo& park) {
  const auto& pick = run.pick;
  if (park.park_reason != park_reason::kWindowClosed) {
    return {FillEnd::Ended, park_pick(env, ParkRequest{pick, park})};
  }
  {
    auto state = env.state->lock();
    // Queued again after the unpair, the pick would run under the next pairing.
    if (!env.in_run_pairing(*state)) {
      state.release();
      return {FillEnd::Ended, dropped_with_run("closed window", pick.job.company)};
    }
    if (note_window_closed(*state, pick, env.clock().now(), !run.refill)) return {FillEnd::Again, {}};
  }
  return {FillEnd::Ended,
          park_pick(env, own_park(pick, park_reason::kEngineError, std::string(kClosedTwice)))};
}

// The slot's engine, lent only while the slot still holds the pick: a slot given up meanwhile may serve
// another pick already, whose browser must never get this pick's submit.
std::optional<sidecar::SidecarLoan> borrow_own_slot(const RunnerEnv& env, std::size_t slot,
                                                    const std::string& pick_id) {
  auto loan = sidecar::acquire_slot(env.pool, slot);
  if (!loan) return std::nullopt;
  {
    const auto locked = env.pool->lock();
    if (slot < locked.slot_count() && locked.slot(slot).holder() == pick_id) return loan;
  }
  sidecar::give_back(*loan);
  return std::nullopt;
}

// Submits an auto-mode pick at once through the slot that holds its filled form, then receipts it. Once
// "submit" was sent the run has ended, whatever came of it: the application may have gone out.
FillReport submit_at_once(const RunnerEnv& env, const RunToRoute& run, const std::string& engine_hold_id) {
  // Nothing goes out for an account this computer has left: the filled page is given up instead.
  if (!env.in_run_pairing(*env.state->read())) {
    abandon_and_free(env, run.slot, engine_hold_id, "this device was unpaired");
    return {FillEnd::Ended, dropped_with_run("submit", run.pick.job.company)};
  }
  auto loan = borrow_own_slot(env, run.slot, run.pick.pick_id);
  // Gone, or no longer this pick's: nothing of it is left there to submit or to clean up.
  if (!loan) return {FillEnd::Failed, std::unexpected(fmt::format("sidecar slot {} is gone", run.slot))};
  sidecar::SidecarRequest fields;
  fields.hold_id = engine_hold_id;
  fields.llm = run.llm;
  auto value =
      sidecar::call(loan->process(), sidecar::command::kSubmit, std::move(fields), sidecar::budget::kSubmit);
  sidecar::give_back(*loan);
  std::expected<sidecar::RunOutcome, std::string> submitted = std::unexpected(std::string());
  if (!value) {
    submitted = std::unexpected(std::move(value.error().message));
  } else if (auto outcome = sidecar::read_run_outcome(*value)) {
    submitted = std::move(*outcome);
  } else {
    submitted = std::unexpected(outcome.error().text());
  }
  if (!submitted) {
    // An engine that failed mid-submit is in no known state: it goes, and its browser with it.
    kill_run_slot(env, run.slot);
    return {FillEnd::Ended, std::unexpected(std::move(submitted.error()))};
  }
  free_slot(env.pool, run.slot);
  return {FillEnd::Ended, file_receipt(env, run.pick, *submitted, std::nullopt, wall_kind_of(*submitted))};
}

}  // namespace

bool note_window_closed(WorkerState& state, const records::PullPick& pick, core::MonoTime now, bool requeue) {
  const bool first = state.handoff.window_closed_once.insert(pick.pick_id).second;
  if (first && requeue) {
    std::erase_if(state.jobs.queue,
                  [&](const QueuedPick& entry) { return entry.pick.pick_id == pick.pick_id; });
    state.jobs.queue.push_front(QueuedPick{pick, now, true});
  }
  if (first) {
    add_today_row(state.rows, state.clock->wall_now(),
                  fmt::format("Chrome window closed · {}. Trying again.", pick.job.company), LogMark::Skipped,
                  pick.job.company);
  } else {
    add_today_row(state.rows, state.clock->wall_now(),
                  fmt::format("You closed the window twice · {}. It's parked.", pick.job.company),
                  LogMark::Skipped, pick.job.company);
  }
  return first;
}

FillReport route_outcome(const RunnerEnv& env, const RunToRoute& run) {
  const auto& pick = run.pick;
  if (!run.answer) {
    kill_run_slot(env, run.slot);
    if (!run.refill && !pick.is_handoff()) park_engine_error(env, pick, kStoppedBeforeHeld);
    return {FillEnd::Failed, std::unexpected(run.answer.error())};
  }
  const sidecar::RunOutcome& outcome = *run.answer;
  if (engine_outcome(outcome) == "handed_off") {
    record_handoff(env, pick, outcome, run.slot);
    return {FillEnd::Ended, {}};
  }
  if (!outcome.hold_id) free_slot(env.pool, run.slot);
  if (engine_outcome(outcome) == "engine_error") report_engine_error(env, pick, outcome, run.slot);

  if (outcome.park) {
    // A park keeps no browser: a page the engine still holds for it is given up first.
    if (outcome.hold_id) abandon_and_free(env, run.slot, *outcome.hold_id, kParkedPageReason);
    return route_park(env, run, *outcome.park);
  }
  if (pick.auto_mode) {
    if (outcome.hold_id) return submit_at_once(env, run, *outcome.hold_id);
    return {FillEnd::Ended, file_receipt(env, pick, outcome, std::nullopt, std::nullopt)};
  }
  if (outcome.hold_id) {
    return {FillEnd::Ended, open_or_refill_hold(env, pick, outcome, *outcome.hold_id, run.refill, run.slot)};
  }
  return {FillEnd::Ended, file_receipt(env, pick, outcome, std::nullopt, std::nullopt)};
}

}  // namespace ombrel::worker
