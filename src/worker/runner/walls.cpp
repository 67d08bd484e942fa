/*
 * Closes a held browser page or types a relayed code into it. Each entry point copies the hold,
 * sends one engine command through on_held_page, which borrows the slot and gives it back, and
 * then decides from the answer whether the slot is freed, killed or left alone. Only after that is
 * the worker state changed, under a fresh lock, because the hold may have changed while the engine
 * was busy.
 */
#include "worker/runner/walls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <string>

#include "core/log/log.hpp"
#include "sidecar/call.hpp"
#include "sidecar/held_page.hpp"
#include "worker/runner/close_hold.hpp"
#include "worker/runner/code_wall.hpp"
#include "worker/runner/held_slot.hpp"
#include "worker/runner/run_helpers.hpp"
#include "worker/runner/shots.hpp"
#include "worker/runner/today.hpp"

namespace ombrel::worker {
namespace {

constexpr std::string_view kExpiredReason = "the review window closed";
constexpr std::string_view kEnteringCode = "entering the code you sent";

// What became of one engine command on the held page.
template <typename T>
struct PageAnswer {
  // The slot serves another pick now: nothing was sent.
  bool reassigned = false;
  // Starts as a failure with an empty message: a default std::expected<void, ...> would read as
  // success before any command had run.
  std::expected<T, std::string> answer = std::unexpected(std::string());
};

// Runs one engine command on the page of the held pick, through a loan of its slot.
template <typename T, typename Command>
PageAnswer<T> on_held_page(const RunnerEnv& env, const HeldPick& held, Command&& command) {
  PageAnswer<T> result;
  auto loan = borrow_held_slot(env, held);
  if (!loan) {
    // A loan can fail for other reasons too; only this one tells the callers that the slot must
    // not be killed.
    result.reassigned = loan.error().loss == HeldSlotLoss::Reassigned;
    result.answer = std::unexpected(loan.error().message);
    return result;
  }
  auto answer = std::forward<Command>(command)(loan->process());
  // Given back before the answer is examined, so a failed command returns the slot as well, and
  // the caller can then free or kill it.
  sidecar::give_back(*loan);
  if (!answer) {
    result.answer = std::unexpected(std::move(answer.error().message));
  } else if constexpr (std::is_void_v<T>) {
    result.answer = {};
  } else {
    result.answer = std::move(*answer);
  }
  return result;
}

// Frees the slot after a command that closed the page, kills it after one that failed; a slot that
// serves another pick is left alone.
template <typename T>
void settle_slot(const RunnerEnv& env, const HeldPick& held, const PageAnswer<T>& closed,
                 std::string_view failure_line) {
  // Tested first because a reassigned slot also carries an error in `answer`; falling through to
  // the last branch would kill the browser of another pick.
  if (closed.reassigned) {
    log::debug(log::target::kWorker, "the browser of {} is gone already", held.pick.job.company);
  } else if (closed.answer) {
    free_slot(env.pool, held.slot);
  } else {
    // The line arrives as a parameter, so fmt can't check it at compile time: it must hold exactly
    // one placeholder that takes the error text.
    log::warn(log::target::kWorker, fmt::runtime(failure_line), closed.answer.error());
    kill_run_slot(env, held.slot);
  }
}

std::optional<HeldPick> copy_held(const RunnerEnv& env, const std::string& pick_id) {
  const auto view = env.state->read();
  const auto found = view->jobs.held.find(pick_id);
  if (found == view->jobs.held.end()) return std::nullopt;
  return found->second;
}

}  // namespace

void finish_closed_hold(const RunnerEnv& env, const ClosedHold& entry) {
  const HeldPick& held = entry.held;
  // The code wall is checked before `engine_closed`, so a hold with a code deadline gets the wall
  // command whatever that flag says.
  if (held.code_deadline) {
    const auto closed = on_held_page<void>(env, held, [&](sidecar::SidecarProcess& process) {
      return sidecar::wall_abandon(process, held.engine_hold_id);
    });
    settle_slot(env, held, closed, "the held code-wall browser could not be closed: {}");
  } else if (!held.engine_closed) {
    const auto closed = on_held_page<sidecar::RunOutcome>(env, held, [&](sidecar::SidecarProcess& process) {
      return sidecar::abandon(process, held.engine_hold_id, std::string(abandon_reason(entry.kind)));
    });
    settle_slot(env, held, closed, "abandon could not reach its sidecar: {}");
  }
  remove_shots(env.data_dir(), held.pick.pick_id);
  // Reached whatever the engine answered: a close that failed has already been settled by killing
  // the slot, so the entry leaves the queue instead of being tried again.
  auto state = env.state->lock();
  std::erase_if(state->jobs.finishing,
                [&](const ClosedHold& other) { return other.held.pick.pick_id == held.pick.pick_id; });
}

void close_expired_hold(const RunnerEnv& env, const std::string& pick_id) {
  const auto held = copy_held(env, pick_id);
  // A second call for the same pick stops here, so the engine is asked to close the page at most
  // once after the flag is set.
  if (!held || held->engine_closed) return;
  const auto closed = on_held_page<sidecar::RunOutcome>(env, *held, [&](sidecar::SidecarProcess& process) {
    return sidecar::abandon(process, held->engine_hold_id, std::string(kExpiredReason));
  });
  settle_slot(env, *held, closed, "could not close the expired engine hold: {}");
  auto state = env.state->lock();
  // Set even when the close failed: by now the slot was freed, killed or found serving another
  // pick, so this hold has no page left in any of the three cases.
  if (const auto found = state->jobs.held.find(pick_id); found != state->jobs.held.end())
    found->second.engine_closed = true;
  log::info(log::target::kWorker, "engine window closed for {}; waiting on the server's decision",
            held->pick.job.company);
}

void enter_relayed_code(const RunnerEnv& env, const RelayedCode& relayed) {
  const auto held = copy_held(env, relayed.pick_id);
  // A code that comes after the hold ended, or for one that is not at a wall, is dropped before
  // the panel's card is touched.
  if (!held || !held->code_deadline) return;
  const std::string& company = held->pick.job.company;
  {
    // The inner scope releases the lock before the engine command, which would otherwise block
    // every other user of the state while the page works.
    auto state = env.state->lock();
    state->run.stage = WorkStage::Finishing;
    state->card.heading = company;
    state->card.line = std::string(kEnteringCode);
    state->card.progress = 0;
  }
  const auto entered = on_held_page<sidecar::RunOutcome>(env, *held, [&](sidecar::SidecarProcess& process) {
    return sidecar::enter_wall_code(process, held->engine_hold_id, relayed.code);
  });
  // Runs before the outcome is examined, so the card is cleared on all three paths below. The
  // temporary lock lasts until the end of this statement.
  clear_current_job(*env.state->lock());

  if (!entered.answer) {
    log::error(log::target::kWorker, "the code could not be entered: {}", entered.answer.error());
    if (!entered.reassigned) kill_run_slot(env, held->slot);
    forget_held(env, *held);
    if (held->kept_result) {
      // The code's own outcome is missing here, so the receipt rests on the result kept from the
      // earlier submit.
      file_wall_receipt(env, *held, *held->kept_result);
    } else {
      log::error(log::target::kWorker,
                 "no engine result was kept for this wall; the server's own expiry will file its receipt");
    }
    return;
  }
  // Neither the slot nor the hold is released on this path: the page has to stay open for the next
  // code.
  if (entered.answer->code_retry) {
    auto state = env.state->lock();
    add_today_row(state->rows, env.clock().wall_now(), fmt::format("That code did not work · {}", company),
                  LogMark::Asked, company);
    log::info(log::target::kWorker, "{}: the page refused that code; still waiting", company);
    return;
  }
  // From here the receipt uses the outcome of the code entry, not the kept result, which dates
  // from before the code was accepted.
  free_slot(env.pool, held->slot);
  forget_held(env, *held);
  file_wall_receipt(env, *held, *entered.answer);
}

}  // namespace ombrel::worker
