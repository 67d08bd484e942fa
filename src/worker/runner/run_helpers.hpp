// Small operations every part of the job runner shares: freeing or killing a run's engine slot, reading
// an engine result (its outcome word, its post-click wall, its error log line), clearing the panel's
// current job and dropping what a run brings after its pairing ended.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sidecar/outcome.hpp"
#include "sidecar/pool.hpp"
#include "worker/runner/runner_env.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// Clears the slot's holder tag (and refreshes the free flag) under the pool lock: the slot keeps no
// browser for anyone any more.
void free_slot(const sidecar::SharedPool& pool, std::size_t slot);

// Kills the slot's engine under the pool lock (its tag goes too) and, when the engine had already died,
// posts the engine crash notice after the pool lock is released.
void kill_run_slot(const RunnerEnv& env, std::size_t slot);

// A held pick taken out of `held` keeps no browser: when its page may still be open (its engine was not
// closed) and its slot is still tagged with the pick, that slot's engine is killed. `except_slot` is a
// slot the pick holds anew (a refill's), which stays.
void close_dropped_hold(const RunnerEnv& env, const HeldPick& dropped,
                        std::optional<std::size_t> except_slot = std::nullopt);

// The string under "outcome" in the engine's result; "error" when the result is not an object or has no
// such string.
std::string engine_outcome(const sidecar::RunOutcome& outcome);
std::string engine_outcome(const nlohmann::json& engine);

// "engine_error for {company}: engine said {compact JSON}; stderr tail: {lines joined by " | "}", or
// "(no stderr captured)" for no lines.
std::string log_engine_error(std::string_view company, const nlohmann::json& engine,
                             std::span<const std::string> stderr_lines);

// "captcha" or "email_code_wall" when the outcome parked for exactly that reason; nothing otherwise.
std::optional<std::string> wall_kind_of(const sidecar::RunOutcome& outcome);

// The current job after a fill, submit or code entry ends: idle (unless unpaired meanwhile), no company,
// no hand-off card text; the pick id, status line and progress keep their last values.
void clear_current_job(WorkerState& state);

// The end of a run's step after the pairing the run began under ended: one log line naming what went
// (a "park", a "hold", ...) and the company, and the error kUnpairedDuringRun.
std::unexpected<std::string> dropped_with_run(std::string_view what, std::string_view company);

}  // namespace ombrel::worker
