#include "worker/runner/kept_receipts.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log/log.hpp"
#include "worker/notices/notice.hpp"
#include "worker/runner/handoff.hpp"
#include "worker/runner/receipt.hpp"
#include "worker/state/kept_receipts_file.hpp"

namespace ombrel::worker {
namespace {

constexpr std::uint32_t kMaxDoublings = 16;

}  // namespace

std::string receipt_key(const KeptReceipt& receipt) {
  const auto found = receipt.body.find("idempotency_key");
  return found != receipt.body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool counted_refusal(const api::ApiError& error) {
  return error.is_coded() && error.status() >= 400 && error.status() <= 499 && error.status() != 401 &&
         error.status() != 429;
}

core::Duration kept_receipt_wait(std::uint32_t failures) {
  const std::uint32_t doublings = std::min(failures > 0 ? failures - 1 : 0, kMaxDoublings);
  const auto wait = kKeptReceiptFirstWait * (std::int64_t{1} << doublings);
  return std::min<core::Duration>(wait, kKeptReceiptLongestWait);
}

void keep_receipt(WorkerState& state, KeptReceipt receipt, const api::ApiError& error, core::MonoTime now) {
  const std::string key = receipt_key(receipt);
  auto kept = std::find_if(state.jobs.kept_receipts.begin(), state.jobs.kept_receipts.end(),
                           [&](const KeptReceipt& entry) { return receipt_key(entry) == key; });
  if (kept == state.jobs.kept_receipts.end()) {
    state.jobs.kept_receipts.push_back(std::move(receipt));
    kept = std::prev(state.jobs.kept_receipts.end());
  } else {
    receipt.failures = kept->failures;
    receipt.shown = kept->shown;
    *kept = std::move(receipt);
  }
  kept->failures += 1;
  kept->last_error = error.code_text();
  kept->next_attempt_at = now + kept_receipt_wait(kept->failures);
  if (!kept->shown && kept->failures >= kKeptReceiptShownAfter) {
    kept->shown = true;
    add_notice(state, NoticeKind::FailedReceipt, NoticeSeverity::NeedsYou, "Receipt didn't go through",
               fmt::format("Your account has not heard how {} went yet. Ombrel keeps trying.",
                           kept->pick.job.company),
               NoticeLink{kept->pick.pick_id}, std::nullopt);
  }
  save_kept_receipts(state.data_dir, state.jobs.kept_receipts);
}

void forget_kept_receipt(WorkerState& state, std::string_view key) {
  if (std::erase_if(state.jobs.kept_receipts,
                    [&](const KeptReceipt& entry) { return receipt_key(entry) == key; }))
    save_kept_receipts(state.data_dir, state.jobs.kept_receipts);
}

bool retry_kept_receipt(const RunnerEnv& env) {
  std::optional<KeptReceipt> due;
  {
    auto state = env.state->lock();
    const auto now = env.clock().now();
    auto found = std::find_if(state->jobs.kept_receipts.begin(), state->jobs.kept_receipts.end(),
                              [&](const KeptReceipt& entry) { return entry.next_attempt_at <= now; });
    if (found == state->jobs.kept_receipts.end()) return false;
    // Not due again while this filing runs.
    found->next_attempt_at = now + kept_receipt_wait(found->failures + 1);
    due = *found;
  }
  const std::string company = due->pick.job.company;
  const auto filed = due->kind == ReceiptKind::Handoff ? refile_handoff_receipt(env, std::move(*due))
                                                       : refile_run_receipt(env, std::move(*due));
  if (!filed)
    log::warn(log::target::kWorker, "the receipt for {} is still not filed: {}", company, filed.error());
  return true;
}

std::optional<core::MonoTime> next_kept_receipt_due(const WorkerState& state) {
  std::optional<core::MonoTime> next;
  for (const auto& entry : state.jobs.kept_receipts) {
    if (!next || entry.next_attempt_at < *next) next = entry.next_attempt_at;
  }
  return next;
}

}  // namespace ombrel::worker
