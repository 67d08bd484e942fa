// Receipts: every engine run that reaches an end on the job site is reported to the backend
// (worker-receipt) with the engine's own result object, completed with the worker's ids; then its
// snapshot is uploaded, its snapshot folders removed, one line logged and the today row written.
//
// A receipt that is not taken is never dropped while its pairing lasts: it is kept (kept_receipts.hpp)
// with the exact body that was sent and filed again on later passes. Refusals that look final (HTTP 4xx
// other than 401 and 429) are counted per pick; the third parks the pick as "engine_error", and once the
// park is taken a notice says so. A park that fails leaves the receipt kept, its count starting again.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/time/rfc3339.hpp"
#include "records/pick.hpp"
#include "sidecar/outcome.hpp"
#include "worker/runner/runner_env.hpp"
#include "worker/state/runner_records.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// A refusal of this many counted refusals in a row parks the pick.
inline constexpr std::uint32_t kReceiptRefusalsToPark = 3;

// The user-facing label of an engine outcome word.
std::string outcome_label(std::string_view engine_outcome);

// The engine's "skip_reason" of a "gate_failed_pre_click" run, when it is a text with something in it.
std::optional<std::string> skip_reason(const nlohmann::json& engine);

// Whether the outcome word counts as sent (a confirmed submission).
bool counts_as_sent(std::string_view engine_outcome);

// The receipt body: a copy of the engine's object with its unreadable timestamps replaced by `now` (a
// warn line each), and the worker's keys set. Fails with "the engine did not return an object".
std::expected<nlohmann::json, std::string> receipt_body(const records::PullPick& pick,
                                                        const sidecar::RunOutcome& outcome,
                                                        const std::optional<std::string>& hold_id,
                                                        const std::optional<std::string>& post_click_wall,
                                                        std::string_view idempotency_key, core::UtcTime now);

// The today row of a filed receipt.
std::pair<std::string, LogMark> receipt_row(std::string_view company, const sidecar::RunOutcome& outcome,
                                            const std::optional<std::string>& post_click_wall);

// The local side of a filed run receipt (lock held): its refusal count and kept copy go, the
// posting-closed notice of a hand-off, and its today row.
void record_filed_receipt(WorkerState& state, const KeptReceipt& receipt);

// Files the receipt of a run. Success; or "the engine did not return an object" (nothing sent), or
// "receipt refused: {code}" (the receipt is kept and filed again later), or, at the third counted
// refusal, the result of parking the pick; or "this computer was unpaired while the receipt was filed"
// (nothing kept).
std::expected<void, std::string> file_receipt(const RunnerEnv& env, const records::PullPick& pick,
                                              const sidecar::RunOutcome& outcome,
                                              const std::optional<std::string>& hold_id,
                                              const std::optional<std::string>& post_click_wall);

// Files a kept run receipt once more with `client`, copied with it (retry_kept_receipt calls it); the
// same results as file_receipt.
std::expected<void, std::string> refile_run_receipt(const RunnerEnv& env, const api::ApiClient& client,
                                                    KeptReceipt receipt);

// Files the first kept receipt that is due, if any, under the pairing it was kept under; whether one was
// tried. Its failure is logged here.
bool retry_kept_receipt(const RunnerEnv& env);

}  // namespace ombrel::worker
