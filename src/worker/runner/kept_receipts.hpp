// Receipts the backend has not taken yet (a transport failure or 5xx after every attempt, a 401, a 429,
// an answer that could not be read, or a refusal still being counted). Each is kept in the worker state
// with the exact body that was sent, its idempotency key included, and filed again on a later pass of the
// hold runner, at growing intervals, for as long as it takes. The list is also kept in
// kept_receipts.json, so a restart files them again at once. After a few failed filings the person is
// told with a notice; a receipt is never dropped without a trace. This is the store alone; filing a kept
// receipt again is retry_kept_receipt (receipt.hpp).
//
// Kept receipts belong to the pairing they were filed under: unpairing drops them (a log line counts
// them), and a filing still under way then changes nothing here when it ends, so none is ever filed
// under the next pairing. A receipt is neither sent nor kept once its pairing ended.
//
//   keep_receipt(state, std::move(receipt), error, now)   after a failed filing (lock held)
//   forget_kept_receipt(state, key)                       after it was taken (lock held)
//   next_kept_receipt_due(state)                          when the next one falls due (the pass deadline)
//   still_paired(state, client) (paired_work.hpp)         before a filing is sent or its answer kept
//   dropped_with_pairing(receipt, how)                    when it no longer may
//   drop_kept_receipts(state)                             at unpair (lock held)
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_error.hpp"
#include "api/client.hpp"
#include "core/runtime/clock.hpp"
#include "worker/runner/runner_env.hpp"
#include "worker/state/runner_records.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// The wait after the first failed filing; it doubles with every further one, up to the longest wait.
inline constexpr std::chrono::seconds kKeptReceiptFirstWait{60};
inline constexpr std::chrono::seconds kKeptReceiptLongestWait{30 * 60};
// After this many failed filings the person is told.
inline constexpr std::uint32_t kKeptReceiptShownAfter = 3;

// The receipt's idempotency key (its identity in the kept list).
std::string receipt_key(const KeptReceipt& receipt);

// Whether a refusal is counted towards parking the pick: HTTP 4xx other than 401 and 429.
bool counted_refusal(const api::ApiError& error);

// The wait before the next filing after `failures` failed ones.
core::Duration kept_receipt_wait(std::uint32_t failures);

// Records a failed filing (lock held): adds the receipt to the kept list, or updates the one with its
// key, with one more failure, the error code and its next filing time; tells the person once it has
// failed kKeptReceiptShownAfter times.
void keep_receipt(WorkerState& state, KeptReceipt receipt, const api::ApiError& error, core::MonoTime now);

// Removes the receipt with this key from the kept list (lock held).
void forget_kept_receipt(WorkerState& state, std::string_view key);

// When the next kept receipt falls due; nothing when none is kept.
std::optional<core::MonoTime> next_kept_receipt_due(const WorkerState& state);

// The end of a filing that is no longer still_paired (paired_work.hpp), whose receipt went with its
// pairing: a log line with `how` (the answer's error code, or "not sent"), nothing kept, and the error
// "this computer was unpaired while the receipt was filed".
std::unexpected<std::string> dropped_with_pairing(const KeptReceipt& receipt, std::string_view how);

// Drops every kept receipt and refusal count and writes the empty list (lock held); how many receipts
// were dropped.
std::size_t drop_kept_receipts(WorkerState& state);

}  // namespace ombrel::worker
