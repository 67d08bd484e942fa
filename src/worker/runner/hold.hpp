// Hold opening and refill: a run that ended with the filled form held open in its browser becomes a hold
// on the backend (worker-hold/open), or renews the hold it was filled again for (worker-hold/refill).
// Either way the page snapshot goes to storage, the engine learns how long the server keeps the hold
// (engine "heartbeat"), and the held pick enters `held` and held_picks.json with its today row. A refusal
// gives the engine's page up (engine "abandon"), frees the slot, and puts the pick back at the front of
// the queue, parks it, or lets it go, by the refusal. A run whose pairing ended gives its page up too, and
// keeps nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/hold_open.hpp"
#include "core/runtime/clock.hpp"
#include "records/pick.hpp"
#include "sidecar/outcome.hpp"
#include "worker/runner/runner_env.hpp"
#include "worker/state/runner_records.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// Without a readable deadline from the server, a hold lasts this long.
inline constexpr std::chrono::seconds kDefaultHoldWindow{1200};

// The hold deadline and the whole seconds left until it (never negative); the clock offset is not applied.
struct HoldWindow {
  core::WallTime deadline;
  std::int64_t seconds_left = 0;
};
HoldWindow hold_window(std::string_view expires_at, core::WallTime now);

// The worker-hold/open request of a run.
api::HoldOpenRequest hold_open_request(const records::PullPick& pick, const sidecar::RunOutcome& outcome,
                                       std::string idempotency_key);

// Opens a hold (no refill entry) or renews one (a refill entry). Success also covers the refusals that
// need nothing more (the hold budget, and a refill the server has already moved on from). Failures:
// "hold-open refused: {code}" or "refill refused: {code}".
std::expected<void, std::string> open_or_refill_hold(const RunnerEnv& env, const records::PullPick& pick,
                                                     const sidecar::RunOutcome& outcome,
                                                     const std::string& engine_hold_id,
                                                     const std::optional<RefillEntry>& refill,
                                                     std::size_t slot);

// ---- shared by the opening and the refill ----

// Borrows the slot and, when it holds an engine, gives the held page up with the reason; the answer is
// dropped. Then frees the slot.
void abandon_and_free(const RunnerEnv& env, std::size_t slot, const std::string& engine_hold_id,
                      std::string_view reason);

// The end of an opening or refill whose run's pairing ended: the held page is given up, the slot freed,
// and the hold dropped with a log line (dropped_with_run).
std::expected<void, std::string> unpaired_hold(const RunnerEnv& env, const records::PullPick& pick,
                                               const std::string& engine_hold_id, std::size_t slot);

// Borrows the slot and, when it holds an engine, tells it the seconds left of the hold; a failure logs
// `failure_line` with the error.
void align_engine_window(const RunnerEnv& env, std::size_t slot, const std::string& engine_hold_id,
                         std::int64_t seconds_left, std::string_view failure_line);

// Puts the held pick into `held` (replacing one of the same pick) and held_picks.json, with its row (lock
// held). The replaced record, if any.
std::optional<HeldPick> record_held(WorkerState& state, HeldPick held, std::string row_text);
// The same without the cache file.
std::optional<HeldPick> insert_held(WorkerState& state, HeldPick held, std::string row_text);

// The refill half: renews the entry's hold (hold_refill.cpp).
std::expected<void, std::string> refill_open_hold(const RunnerEnv& env, const records::PullPick& pick,
                                                  const sidecar::RunOutcome& outcome,
                                                  const std::string& engine_hold_id,
                                                  const RefillEntry& refill, std::size_t slot);

}  // namespace ombrel::worker
