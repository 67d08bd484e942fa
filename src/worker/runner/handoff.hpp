// Hand-off browsers: a pick in hand-off mode leaves its filled form in the slot's browser for the person
// to finish. This module files the hand-off receipt, keeps the list of open hand-off browsers, watches
// them (the person closed one, or it has been open 4 hours) and releases their slots.
//
// The watch never holds the worker-state lock while it waits for the pool lock (which an engine start
// may hold for a minute): it copies the list under the worker-state lock, looks at the slots under the
// pool lock alone, and then removes, under the worker-state lock, exactly the entries it found ended that
// are still listed. An entry released meanwhile by someone else is left to them.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "records/pick.hpp"
#include "sidecar/outcome.hpp"
#include "worker/runner/runner_env.hpp"
#include "worker/state/runner_records.hpp"

namespace ombrel::worker {

// A hand-off browser is released after this long, open or not.
inline constexpr std::chrono::seconds kHandoffCeiling{14'400};
// An open hand-off browser is asked whether it is still open at most this often.
inline constexpr std::chrono::seconds kHandoffProbeEvery{10};

// One look at the open hand-off browsers: releases those whose engine is gone or that passed the ceiling,
// then asks the others (those with a hold id, not asked in the last 10 s) whether they are still open.
void watch_handoffs(const RunnerEnv& env);

// Ends one hand-off: removes its entry, stamps the pick's release time and kills the slot's engine (which
// closes the window). Nothing when the pick has no open hand-off.
void release_handoff_slot(const RunnerEnv& env, const std::string& pick_id, std::string_view reason);

// After a run that handed its browser over: files the hand-off receipt (a failure is logged, shown with a
// notice and kept for a later filing) and records the open hand-off, whatever the receipt's fate.
void record_handoff(const RunnerEnv& env, const records::PullPick& pick, const sidecar::RunOutcome& outcome,
                    std::size_t slot);

// The hand-off receipt body: clicked false, hold_id (or null), idempotency_key, outcome "handed_off",
// pick_id, in ascending key order.
nlohmann::json handoff_receipt_body(const std::string& pick_id, const std::optional<std::string>& hold_id,
                                    std::string_view idempotency_key);

// The log line of the run's window report, or nothing when the run has none.
std::optional<std::string> handoff_window_line(std::string_view company, const sidecar::RunOutcome& outcome);

// Files a kept hand-off receipt once more with `client`, copied with it.
std::expected<void, std::string> refile_handoff_receipt(const RunnerEnv& env, const api::ApiClient& client,
                                                        KeptReceipt receipt);

}  // namespace ombrel::worker
