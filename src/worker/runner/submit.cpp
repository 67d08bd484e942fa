#include "worker/runner/submit.hpp"

#include <fmt/format.h>

#include <optional>

#include "api/code_wall.hpp"
#include "core/log/log.hpp"
#include "core/time/rfc3339.hpp"
#include "sidecar/commands.hpp"
#include "sidecar/held_page.hpp"
#include "worker/runner/code_wall.hpp"
#include "worker/runner/fill.hpp"
#include "worker/runner/held_slot.hpp"
#include "worker/runner/park.hpp"
#include "worker/runner/run_helpers.hpp"
#include "worker/runner/today.hpp"

namespace ombrel::worker {
namespace {

core::WallTime to_wall(core::UtcTime time) {
  return core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(time.time_since_epoch()));
}

void show_submitting(const RunnerEnv& env, const HeldPick& held) {
  auto state = env.state->lock();
  state->run.stage = WorkStage::Finishing;
  state->card.heading = held.pick.job.company;
  state->card.line = std::string(kSubmittingLine);
  state->card.progress = 0;
}

void show_progress(const RunnerEnv& env, const sidecar::Event& event) {
  auto state = env.state->try_lock();
  if (!state) return;
  (*state)->card.line = fmt::format("step {} of {}, {}", event.step.value_or(0), event.of.value_or(0),
                                    event.label.value_or(""));
}

// The engine's submit of the held page, through the slot that still holds it.
std::expected<sidecar::RunOutcome, HeldSlotError> run_submit(const RunnerEnv& env, const HeldPick& held,
                                                             const std::optional<sidecar::SidecarLlm>& llm) {
  if (held.engine_closed) {
    return std::unexpected(HeldSlotError{HeldSlotLoss::Reassigned,
                                         fmt::format("the page of slot {} was already given up", held.slot)});
  }
  auto loan = borrow_held_slot(env, held);
  if (!loan) return std::unexpected(std::move(loan.error()));
  auto outcome = sidecar::submit(loan->process(), held.engine_hold_id, llm,
                                 [&](const sidecar::Event& event) { show_progress(env, event); });
  sidecar::give_back(*loan);
  if (!outcome) return std::unexpected(HeldSlotError{HeldSlotLoss::Gone, std::move(outcome.error().message)});
  return std::move(*outcome);
}

std::expected<void, std::string> park_lost_page(const RunnerEnv& env, const HeldPick& held,
                                                const HeldSlotError& failure) {
  log::error(log::target::kWorker, "submit lost its browser: {}", failure.message);
  if (failure.loss == HeldSlotLoss::Gone) kill_run_slot(env, held.slot);
  {
    // Whatever becomes of the park, nothing is sent to that slot for this pick again.
    auto state = env.state->lock();
    if (auto found = state->jobs.held.find(held.pick.pick_id); found != state->jobs.held.end()) {
      found->second.engine_closed = true;
    }
  }
  ParkRequest request;
  request.pick = held.pick;
  request.park.park_reason = std::string(park_reason::kEngineError);
  request.park.blocked_reason = std::string(kLostPageReason);
  return park_pick(env, request);
}

void wait_at_wall(const RunnerEnv& env, const HeldPick& held, const sidecar::RunOutcome& outcome,
                  const api::CodeWallResponse& wall, core::UtcTime deadline) {
  const auto& company = held.pick.job.company;
  bool still_held = false;
  {
    auto state = env.state->lock();
    // Unpaired meanwhile: the hold went with the pairing, and so does the receipt below.
    if (!env.in_run_pairing(*state)) {
      state.release();
      file_wall_receipt(env, held, outcome);
      return;
    }
    set_clock_offset(state->run.clock_offset, env.clock(), wall.server_now);
    if (auto found = state->jobs.held.find(held.pick.pick_id); found != state->jobs.held.end()) {
      still_held = true;
      found->second.code_deadline = to_wall(deadline);
      found->second.awaiting_code = true;
      found->second.kept_result = outcome;
    }
    add_today_row(state->rows, env.clock().wall_now(), fmt::format("Waiting for your code · {}", company),
                  LogMark::Code, company);
  }
  log::info(log::target::kWorker, "{} is holding a code wall open, waiting on the phone", company);
  // Closed meanwhile (the server ended the hold while the submit ran): no code will be entered, so the
  // submit's receipt is filed now; the finishing queue gives the page up.
  if (!still_held) file_wall_receipt(env, held, outcome);
}

}  // namespace

std::expected<void, std::string> submit_approved(const RunnerEnv& env, std::string_view pick_id) {
  std::optional<HeldPick> held;
  std::optional<sidecar::SidecarLlm> llm;
  {
    const auto state = env.state->read();
    const auto found = state->jobs.held.find(std::string(pick_id));
    if (found == state->jobs.held.end()) return {};
    // Already submitted: the page waits at its code wall.
    if (found->second.code_deadline || found->second.awaiting_code) return {};
    // Decided under a pairing that has ended since: its holds went with it.
    if (!env.in_run_pairing(*state)) return {};
    held = found->second;
    llm = copy_engine_context(env.client(*state));
  }
  show_submitting(env, *held);
  auto submitted = run_submit(env, *held, llm);
  clear_current_job(*env.state->lock());
  // Shutting down ends every wait on the pool: that loses no page, and parks nothing.
  if (!submitted && env.pool->closed()) return std::unexpected(std::string(sidecar::kClosingText));
  if (!submitted) return park_lost_page(env, *held, submitted.error());
  const sidecar::RunOutcome& outcome = *submitted;

  if (!outcome.code_wall_open) {
    // Untagged before the receipt is filed, so the next fill can use the slot.
    free_slot(env.pool, held->slot);
    forget_held(env, *held);
    file_wall_receipt(env, *held, outcome);
    return {};
  }

  const auto& company = held->pick.job.company;
  // Unpaired meanwhile: the unpair gave the page to the finishing queue; the receipt goes with the pairing.
  if (!env.in_run_pairing(*env.state->read())) {
    file_wall_receipt(env, *held, outcome);
    return {};
  }
  const api::ApiClient client = env.client();
  const auto wall = api::report_code_wall(client, held->hold_id, api::new_idempotency_key());
  if (!wall) {
    log::warn(log::target::kWorker,
              "{} hit a code wall but the server would not take it ({}); falling back to the E66 park",
              company, wall.error().code_text());
    close_wall_browser(env, *held, outcome);
    return {};
  }
  const auto deadline = core::parse_rfc3339(wall->code_expires_at);
  if (!deadline) {
    log::warn(log::target::kWorker, "code-wall deadline was not RFC 3339; falling back to the E66 park");
    close_wall_browser(env, *held, outcome);
    return {};
  }
  wait_at_wall(env, *held, outcome, *wall, *deadline);
  return {};
}

}  // namespace ombrel::worker
