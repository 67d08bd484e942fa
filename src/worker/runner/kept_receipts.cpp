/*
 * Failed filings are folded into one list in the caller's WorkerState, matched by idempotency key,
 * and a change to the list is handed whole to the file store before the function returns. A
 * failure enters or updates an entry and sets its next filing time; the earliest of those times
 * tells the runner when to look again. Entries leave one by one by key, or all together with the
 * pairing. No lock is taken here.
 */
#include "worker/runner/kept_receipts.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log/log.hpp"
#include "core/runtime/doubling_wait.hpp"
#include "worker/notices/notice.hpp"
#include "worker/state/kept_receipts_file.hpp"

namespace ombrel::worker {
std::string receipt_key(const KeptReceipt& receipt) {
  const auto found = receipt.body.find("idempotency_key");
  return found != receipt.body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool counted_refusal(const api::ApiError& error) {
  // A coded 409 or 422 counts; a 401, 429 or 503 does not, nor does an error without a code.
  return error.is_coded() && error.status() >= 400 && error.status() <= 499 && error.status() != 401 &&
         error.status() != 429;
}

core::Duration kept_receipt_wait(std::uint32_t failures) {
  // One failure waits 60 s, two 120 s, five 960 s; a sixth would give 1920 s and is held at 1800
  // s.
  return core::doubling_wait(kKeptReceiptFirstWait, failures, kKeptReceiptLongestWait);
}

void keep_receipt(WorkerState& state, KeptReceipt receipt, const api::ApiError& error, core::MonoTime now) {
  const std::string key = receipt_key(receipt);
  auto kept = std::find_if(state.jobs.kept_receipts.begin(), state.jobs.kept_receipts.end(),
                           [&](const KeptReceipt& entry) { return receipt_key(entry) == key; });
  if (kept == state.jobs.kept_receipts.end()) {
    state.jobs.kept_receipts.push_back(std::move(receipt));
    // push_back may reallocate and invalidates the end iterator, so the entry is looked up afresh.
    kept = std::prev(state.jobs.kept_receipts.end());
  } else {
    // Carried over before the overwrite below; otherwise the wait would start again at 60 s and
    // the notice could be repeated.
    receipt.failures = kept->failures;
    receipt.shown = kept->shown;
    *kept = std::move(receipt);
  }
  kept->failures += 1;
  kept->last_error = error.code_text();
  kept->next_attempt_at = now + kept_receipt_wait(kept->failures);
  if (!kept->shown && kept->failures >= kKeptReceiptShownAfter) {
    kept->shown = true;
    add_notice(state,
               {.kind = NoticeKind::FailedReceipt,
                .severity = NoticeSeverity::NeedsYou,
                .title = "Receipt didn't go through",
                .detail = fmt::format("Your account has not heard how {} went yet. Ombrel keeps trying.",
                                      kept->pick.job.company),
                .link = NoticeLink{kept->pick.pick_id},
                .names = {kept->pick.job.company}});
  }
  save_kept_receipts(state.data_dir, state.jobs.kept_receipts);
}

void forget_kept_receipt(WorkerState& state, std::string_view key) {
  // An unknown key erases nothing and costs no file write.
  if (std::erase_if(state.jobs.kept_receipts,
                    [&](const KeptReceipt& entry) { return receipt_key(entry) == key; }))
    save_kept_receipts(state.data_dir, state.jobs.kept_receipts);
}

std::optional<core::MonoTime> next_kept_receipt_due(const WorkerState& state) {
  std::optional<core::MonoTime> next;
  // Entries stand in the order they were first kept, not by due time, so all are compared.
  for (const auto& entry : state.jobs.kept_receipts) {
    if (!next || entry.next_attempt_at < *next) next = entry.next_attempt_at;
  }
  return next;
}

std::unexpected<std::string> dropped_with_pairing(const KeptReceipt& receipt, std::string_view how) {
  log::info(log::target::kWorker,
            "the receipt for {} went with the pairing that ended while it was filed ({})",
            receipt.pick.job.company, how);
  return std::unexpected(std::string("this computer was unpaired while the receipt was filed"));
}

std::size_t drop_kept_receipts(WorkerState& state) {
  // Counted before the clear, which would leave 0 to report.
  const std::size_t dropped = state.jobs.kept_receipts.size();
  state.jobs.kept_receipts.clear();
  state.jobs.receipt_refusals.clear();
  save_kept_receipts(state.data_dir, state.jobs.kept_receipts);
  return dropped;
}

}  // namespace ombrel::worker
