#include "worker/runner/code_wall.hpp"

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "hold_cache/hold_cache.hpp"
#include "sidecar/held_page.hpp"
#include "worker/runner/held_slot.hpp"
#include "worker/runner/receipt.hpp"
#include "worker/runner/run_helpers.hpp"
#include "worker/runner/today.hpp"

namespace ombrel::worker {
namespace {

constexpr std::string_view kReceiptRefused = "E_RECEIPT_REFUSED";

// A submit has run, so its receipt must reach the backend even when the engine's report is not an
// object to build it from: it then says the outcome is unknown.
sidecar::RunOutcome receiptable(const sidecar::RunOutcome& outcome, std::string_view company) {
  if (outcome.engine.is_object()) return outcome;
  log::warn(log::target::kWorker,
            "the engine's report of the submit for {} was not an object; filing it as {}", company,
            "submitted_unknown");
  sidecar::RunOutcome copy = outcome;
  copy.engine = nlohmann::json{{"outcome", "submitted_unknown"}};
  return copy;
}

}  // namespace

void file_wall_receipt(const RunnerEnv& env, const HeldPick& held, const sidecar::RunOutcome& outcome) {
  const auto& company = held.pick.job.company;
  const auto filed =
      file_receipt(env, held.pick, receiptable(outcome, company), held.hold_id, wall_kind_of(outcome));
  if (filed) return;
  auto state = env.state->lock();
  // Went with the pairing the submit began under: nothing of it is shown under the next one.
  if (!env.in_run_pairing(*state)) return;
  log::error(log::target::kWorker, "{} was submitted but its receipt was refused: {}", company,
             filed.error());
  state->run.last_error_code = std::string(kReceiptRefused);
  add_today_row(state->rows, env.clock().wall_now(), fmt::format("Sent, receipt pending · {}", company),
                LogMark::Receipt, company);
}

void forget_held(const RunnerEnv& env, const HeldPick& held) {
  auto state = env.state->lock();
  state->jobs.held.erase(held.pick.pick_id);
  hold_cache::remove(env.data_dir(), held.hold_id);
}

void close_wall_browser(const RunnerEnv& env, const HeldPick& held, const sidecar::RunOutcome& kept) {
  if (auto loan = borrow_held_slot(env, held)) {
    auto closed = sidecar::wall_abandon(loan->process(), held.engine_hold_id);
    sidecar::give_back(*loan);
    if (closed) {
      free_slot(env.pool, held.slot);
    } else {
      log::warn(log::target::kWorker, "the held code-wall browser could not be closed: {}",
                closed.error().message);
      kill_run_slot(env, held.slot);
    }
  } else if (loan.error().loss == HeldSlotLoss::Gone) {
    free_slot(env.pool, held.slot);
  }
  forget_held(env, held);
  file_wall_receipt(env, held, kept);
}

}  // namespace ombrel::worker
