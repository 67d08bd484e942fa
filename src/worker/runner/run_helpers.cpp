/*
 * Gives back or kills engine slots, reads an engine's answer, and resets what the panel shows once
 * a run is over. The slot functions take the pool lock themselves, while clear_current_job works
 * on a state its caller has locked. close_dropped_hold decides from the slot's tag whether the
 * dropped pick still has a page there, and leaves the killing to kill_run_slot.
 */
#include "worker/runner/run_helpers.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/json/free_value.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "worker/diagnostics/engine_crash.hpp"

namespace ombrel::worker {

void free_slot(const sidecar::SharedPool& pool, std::size_t slot) { pool->lock().clear_tag(slot); }

void kill_run_slot(const RunnerEnv& env, std::size_t slot) {
  bool died = false;
  // The temporary lock ends with this statement, so the crash notice, which is given the worker
  // state, is posted with the pool unlocked.
  died = env.pool->lock().kill_slot(slot);
  if (died) post_engine_crash_notice(env.guarded());
}

void close_dropped_hold(const RunnerEnv& env, const HeldPick& dropped,
                        std::optional<std::size_t> except_slot) {
  // An empty except_slot equals no slot number, so it spares nothing.
  if (dropped.engine_closed || dropped.slot == except_slot) return;
  bool still_tagged = false;
  {
    auto locked = env.pool->lock();
    // A tag naming another pick means the slot has moved on, and killing it would end that pick's
    // run. The index is checked before the slot is read.
    still_tagged =
        dropped.slot < locked.slot_count() && locked.slot(dropped.slot).holder() == dropped.pick.pick_id;
  }
  // The block above has released the pool lock, which kill_run_slot takes again.
  if (still_tagged) kill_run_slot(env, dropped.slot);
}

std::string engine_outcome(const nlohmann::json& engine) {
  if (engine.is_object()) {
    if (const auto found = engine.find("outcome"); found != engine.end() && found->is_string()) {
      return found->get<std::string>();
    }
  }
  return "error";
}

std::string engine_outcome(const sidecar::RunOutcome& outcome) { return engine_outcome(outcome.engine); }

std::string log_engine_error(std::string_view company, const nlohmann::json& engine,
                             std::span<const std::string> stderr_lines) {
  const std::string tail = stderr_lines.empty() ? std::string("(no stderr captured)")
                                                : fmt::format("{}", fmt::join(stderr_lines, " | "));
  return fmt::format("engine_error for {}: engine said {}; stderr tail: {}", company, json::write(engine),
                     tail);
}

std::optional<std::string> wall_kind_of(const sidecar::RunOutcome& outcome) {
  if (!outcome.park) return std::nullopt;
  const auto& reason = outcome.park->park_reason;
  if (reason == "captcha" || reason == "email_code_wall") return reason;
  return std::nullopt;
}

void clear_current_job(WorkerState& state) {
  if (state.run.stage != WorkStage::Unpaired) state.run.stage = WorkStage::Idle;
  state.card.heading.reset();
  state.card.is_handoff = false;
  state.card.handoff_name.clear();
}

std::unexpected<std::string> dropped_with_run(std::string_view what, std::string_view company) {
  log::info(log::target::kWorker, "the {} for {} went with the pairing that ended during its run", what,
            company);
  // Converts to an std::expected of whatever value type the caller returns.
  return std::unexpected(std::string(kUnpairedDuringRun));
}

}  // namespace ombrel::worker
