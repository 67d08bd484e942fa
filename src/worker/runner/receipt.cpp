/*
 * Builds the report of an ended engine run, sends it and settles what the answer means here. New
 * and kept receipts both pass through deliver. While the pairing lasts, that ends in one of three
 * ways: finish_filed uploads and cleans up, keep_receipt stores the receipt for a later pass, or
 * park_refused parks the pick after repeated counted refusals. The state lock is taken in short
 * sections and not held over the backend calls, so the pairing is tested again after them.
 * retry_kept_receipt starts a later pass with a copy of the stored receipt.
 */
#include "worker/runner/receipt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "api/receipt.hpp"
#include "api/snapshot.hpp"
#include "core/encoding/utf8.hpp"
#include "core/log/log.hpp"
#include "worker/notices/notice.hpp"
#include "worker/runner/handoff.hpp"
#include "worker/runner/kept_receipts.hpp"
#include "worker/runner/park.hpp"
#include "worker/runner/run_helpers.hpp"
#include "worker/runner/shots.hpp"
#include "worker/runner/today.hpp"

namespace ombrel::worker {
namespace {

struct Label {
  std::string_view outcome;
  std::string_view label;
};

// Searched from the top, first match wins. The confirmed outcomes are not listed, so outcome_label
// answers "Not submitted" for them; receipt_row therefore asks counts_as_sent before it looks up a
// label.
constexpr std::array kLabels{
    Label{"click_noop", "The form did not take it"},
    Label{"revert_detected", "The form did not take it"},
    Label{"posting_gone", "Posting closed"},
    Label{"posting_redirected_embedded", "Posting closed"},
    Label{"code_blocked", "Paused for code"},
    Label{"hold_expired", "Timed out"},
    Label{"hold_abandoned", "Skipped by you"},
    Label{"submitted_unknown", "Sent, no confirmation shown"},
    Label{"bounced_validation", "The form refused it"},
    Label{"validator_rejected_after_repair", "The form refused it"},
    Label{"submit_rejected_spam", "The employer's site refused the submission"},
    Label{"submit_rejected_validation", "The employer's site refused the submission"},
    Label{"submit_rejected_captcha_score", "The employer's site refused the submission"},
    Label{"gate_failed_pre_click", "Skipped, not guessed"},
    Label{"challenge_blocked_post_click", "Blocked by a challenge"},
};

// "ts" and "started_ts" match; "counts" does not, because the underscore is part of the suffix.
bool is_timestamp_key(std::string_view key) {
  return key == "ts" || (key.size() >= 3 && key.ends_with("_ts"));
}

// Nothing but white space, by Unicode's rule: a reason of no-break or ideographic spaces says nothing.
bool blank(std::string_view text) {
  // Decoded first because a no-break or ideographic space takes several bytes in UTF-8 and cannot
  // be recognised byte by byte.
  const std::u32string characters = core::decode_utf8(text);
  // all_of is true for an empty range, so an empty text is blank too.
  return std::all_of(characters.begin(), characters.end(), core::is_white_space);
}

// The first rendition marked as chosen wins. With none marked, receipt_body leaves
// "resume_rendition_id" as the engine's object had it.
std::optional<std::string> chosen_rendition(const records::PullPick& pick) {
  for (const auto& rendition : pick.resume_renditions) {
    if (rendition.chosen) return rendition.id;
  }
  return std::nullopt;
}

bool is_handoff_posting_gone(const records::PullPick& pick, std::string_view outcome) {
  return pick.is_handoff() && (outcome == "posting_gone" || outcome == "posting_redirected_embedded");
}

// After the backend took the receipt: the snapshot, the folders, the log line, and, while the pairing it
// was filed under lasts, the notice and the row.
void finish_filed(const RunnerEnv& env, const api::ApiClient& client, const KeptReceipt& receipt,
                  const api::ReceiptResponse& answer) {
  const auto& pick = receipt.pick;
  const auto& outcome = *receipt.outcome;
  // Needs both an upload address from the backend and a snapshot from the engine, and has to come
  // before the folders are removed below. A failed upload is logged and not tried again, since the
  // receipt itself has been taken.
  if (answer.upload_url && outcome.snapshot_path) {
    if (auto bytes = read_snapshot(env.data_dir(), pick.pick_id, *outcome.snapshot_path)) {
      if (auto uploaded = api::upload_snapshot(client, *answer.upload_url, *bytes); !uploaded) {
        log::warn(log::target::kWorker, "receipt snapshot upload failed: {}", uploaded.error());
      }
    }
  }
  remove_shots(env.data_dir(), pick.pick_id);
  if (const auto parked = parked_shots_dir(env.data_dir(), pick.pick_id)) {
    // The overload with an error code does not throw on a file system error, so a folder that
    // cannot be removed does not stop the steps that follow.
    std::error_code ignored;
    std::filesystem::remove_all(*parked, ignored);
  }
  const std::string word = engine_outcome(outcome);
  const auto skipped = skip_reason(outcome.engine);
  log::info(log::target::kWorker, "receipt {} for {}, outcome {}, resume attached={}, skip_reason={}",
            answer.receipt_id, pick.job.company, word, outcome.resume.attached, skipped.value_or("none"));

  auto state = env.state->lock();
  if (!still_paired(*state, client)) {
    state.release();
    (void)dropped_with_run("today row", pick.job.company);
    return;
  }
  record_filed_receipt(*state, receipt);
}

// The third counted refusal: the pick is parked. The person hears of it once the park is taken.
std::expected<void, std::string> park_refused(const RunnerEnv& env, const KeptReceipt& receipt,
                                              const api::ApiError& error) {
  const auto& pick = receipt.pick;
  const std::string message = error.message().value_or("(no server message)");
  log::warn(log::target::kWorker, "receipt for {} refused {} times ({}: {}); parking engine_error",
            pick.job.company, kReceiptRefusalsToPark, error.code_text(), message);
  ParkRequest request;
  request.pick = pick;
  request.park.park_reason = std::string(park_reason::kEngineError);
  request.park.blocked_reason = fmt::format("{}: {}", error.code_text(), message);
  return park_pick(env, request);
}

// One filing of the receipt with `client`, first or later, and what follows from its answer.
std::expected<void, std::string> deliver(const RunnerEnv& env, const api::ApiClient& client,
                                         KeptReceipt receipt) {
  // A receipt of an ended pairing is never sent: not with the next pairing's token, nor with its own.
  if (!still_paired(*env.state->read(), client)) return dropped_with_pairing(receipt, "not sent");
  // The body goes out exactly as it was built, idempotency key included, so a later filing of the
  // same receipt carries the same key as the first.
  auto answer = api::post_receipt(client, receipt.body);
  if (answer) {
    finish_filed(env, client, receipt, *answer);
    return {};
  }
  const api::ApiError& error = answer.error();
  // Carried out of the locked block because park_pick takes the state lock itself and calls the
  // backend, so the lock must not be held here by then.
  bool park = false;
  {
    auto state = env.state->lock();
    if (!still_paired(*state, client)) return dropped_with_pairing(receipt, error.code_text());
    if (counted_refusal(error)) {
      // The first counted refusal creates the entry at zero. With a limit of 3, the counts 1 and 2
      // keep the receipt and 3 parks the pick. An error that is not counted leaves the number as
      // it is.
      auto& count = state->jobs.receipt_refusals[receipt.pick.pick_id];
      count += 1;
      if (count >= kReceiptRefusalsToPark) {
        // Erased before the park is tried, so if the park fails it takes three more counted
        // refusals to try it again.
        state->jobs.receipt_refusals.erase(receipt.pick.pick_id);
        park = true;
      }
    }
    // The receipt is moved away only when no park follows; the parking path below still reads it.
    if (!park) keep_receipt(*state, std::move(receipt), error, env.clock().now());
  }
  if (!park) return std::unexpected(fmt::format("receipt refused: {}", error.code_text()));

  // The park goes with `env`'s client, the same pairing as `client`.
  auto parked = park_refused(env, receipt, error);
  auto state = env.state->lock();
  // Parking made a backend call of its own, during which the pairing may have ended.
  if (!still_paired(*state, client)) return dropped_with_pairing(receipt, error.code_text());
  if (parked) {
    // A kept copy goes only now that the park is taken; until then it is what a later pass would
    // file.
    forget_kept_receipt(*state, receipt_key(receipt));
    add_notice(*state, {.kind = NoticeKind::FailedReceipt,
                        .severity = NoticeSeverity::NeedsYou,
                        .title = "Receipt didn't go through",
                        .detail = fmt::format("{} refused the receipt {} times. It's parked so you can look.",
                                              receipt.pick.job.company, kReceiptRefusalsToPark),
                        .link = NoticeLink{receipt.pick.pick_id},
                        .names = {receipt.pick.job.company}});
  } else {
    // Neither receipted nor parked: kept, and its own notice says it is still being filed.
    keep_receipt(*state, std::move(receipt), error, env.clock().now());
  }
  // Success here means that the pick was parked, not that the receipt was filed.
  return parked;
}

}  // namespace

std::string outcome_label(std::string_view engine_outcome) {
  for (const auto& entry : kLabels) {
    if (entry.outcome == engine_outcome) return std::string(entry.label);
  }
  return "Not submitted";
}

std::optional<std::string> skip_reason(const nlohmann::json& engine) {
  // A "skip_reason" next to any other outcome is ignored.
  if (worker::engine_outcome(engine) != "gate_failed_pre_click") return std::nullopt;
  const auto found = engine.find("skip_reason");
  // A null or a number counts as no reason; reading it as a string would throw.
  if (found == engine.end() || !found->is_string()) return std::nullopt;
  auto reason = found->get<std::string>();
  if (blank(reason)) return std::nullopt;
  return reason;
}

// "submitted_unknown" is not counted, although receipt_row gives it the receipt mark.
bool counts_as_sent(std::string_view engine_outcome) {
  return engine_outcome == "submitted_confirmed" || engine_outcome == "submitted_confirmed_after_code" ||
         engine_outcome == "submitted_confirmed_after_repair";
}

std::expected<nlohmann::json, std::string> receipt_body(const records::PullPick& pick,
                                                        const sidecar::RunOutcome& outcome,
                                                        const std::optional<std::string>& hold_id,
                                                        const std::optional<std::string>& post_click_wall,
                                                        std::string_view idempotency_key, core::UtcTime now) {
  // Has to come before the keys are set, because setting a named key on an array or a plain value
  // throws.
  if (!outcome.engine.is_object()) return std::unexpected(std::string("the engine did not return an object"));
  // A copy, so the caller's outcome stays as the engine gave it. Keys the worker sets below
  // replace engine keys of the same name.
  nlohmann::json body = outcome.engine;
  // Object keys iterate in ascending order.
  for (auto& [key, value] : body.items()) {
    // Only the top level is looked at, and a timestamp that is not a string, such as a number or
    // null, stays as it is.
    if (!is_timestamp_key(key) || !value.is_string()) continue;
    const auto& text = value.get_ref<const std::string&>();
    if (core::parse_rfc3339(text)) continue;
    log::warn(
        log::target::kWorker,
        "engine timestamp field '{}' was not UTC-aware ISO-8601 (got {}); substituting the worker's own UTC "
        "now",
        key, text);
    // The text logged above refers into this value, so the warning has to be written before the
    // assignment replaces it. No key is added, which keeps the iteration valid.
    value = core::format_rfc3339(now, core::UtcMark::NumericOffset);
  }
  body["pick_id"] = pick.pick_id;
  // Written as null when there is no hold, so a "hold_id" in the engine's own object does not pass
  // through.
  body["hold_id"] = hold_id ? nlohmann::json(*hold_id) : nlohmann::json(nullptr);
  body["idempotency_key"] = std::string(idempotency_key);
  if (auto rendition = chosen_rendition(pick)) body["resume_rendition_id"] = std::move(*rendition);
  if (outcome.withdraw_url) body["withdraw_url"] = *outcome.withdraw_url;
  // A wall after the click leaves the result open, so it overrides the engine's word, except for
  // an explicit rejection. "click_noop" with a wall becomes "submitted_unknown";
  // "submit_rejected_spam" stays and gets no "post_click_wall". A missing outcome, or one that is
  // not a string, counts as not rejected.
  if (post_click_wall) {
    const auto engine_word = body.find("outcome");
    const bool rejected = engine_word != body.end() && engine_word->is_string() &&
                          engine_word->get_ref<const std::string&>().starts_with("submit_rejected_");
    if (!rejected) {
      body["outcome"] = "submitted_unknown";
      body["post_click_wall"] = *post_click_wall;
    }
  }
  return body;
}

std::pair<std::string, LogMark> receipt_row(std::string_view company, const sidecar::RunOutcome& outcome,
                                            const std::optional<std::string>& post_click_wall) {
  // The wall decides the row before the outcome word is looked at.
  if (post_click_wall) {
    if (*post_click_wall == "email_code_wall")
      return {fmt::format("Paused for code · {}", company), LogMark::Code};
    return {fmt::format("Needs a human check · {}", company), LogMark::Code};
  }
  const std::string word = engine_outcome(outcome);
  if (counts_as_sent(word)) return {fmt::format("Receipt · {}", company), LogMark::Receipt};
  // The engine's own reason takes the place of the general label "Skipped, not guessed" for this
  // outcome; without a usable reason the label is shown.
  if (const auto reason = skip_reason(outcome.engine)) {
    return {fmt::format("Skipped: {} · {}", *reason, company), LogMark::Skipped};
  }
  return {fmt::format("{} · {}", outcome_label(word), company),
          word == "submitted_unknown" ? LogMark::Receipt : LogMark::Skipped};
}

void record_filed_receipt(WorkerState& state, const KeptReceipt& receipt) {
  const auto& pick = receipt.pick;
  // A filed receipt clears the count, so earlier refusals do not add to those of a later receipt
  // for the same pick.
  state.jobs.receipt_refusals.erase(pick.pick_id);
  forget_kept_receipt(state, receipt_key(receipt));
  // Without a run outcome there is nothing to build a row or a notice from; the count and the kept
  // copy are gone all the same.
  if (!receipt.outcome) return;
  // The notice comes in addition to the row below, not in its place.
  if (is_handoff_posting_gone(pick, engine_outcome(*receipt.outcome))) {
    add_notice(state, {.kind = NoticeKind::PostingClosed,
                       .severity = NoticeSeverity::Info,
                       .title = "That posting is closed. Nothing to do.",
                       .detail = fmt::format("{} at {}", pick.job.title, pick.job.company),
                       .link = NoticeLink{pick.pick_id},
                       .names = {pick.job.title, pick.job.company}});
  }
  auto [text, mark] = receipt_row(pick.job.company, *receipt.outcome, receipt.post_click_wall);
  add_today_row(state.rows, state.clock->wall_now(), std::move(text), mark, pick.job.company);
}

std::expected<void, std::string> file_receipt(const RunnerEnv& env, const records::PullPick& pick,
                                              const sidecar::RunOutcome& outcome,
                                              const std::optional<std::string>& hold_id,
                                              const std::optional<std::string>& post_click_wall) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(env.clock().wall_now());
  // The idempotency key is made here, once per receipt; later filings reuse the finished body and
  // do not come through this function.
  auto body = receipt_body(pick, outcome, hold_id, post_click_wall, api::new_idempotency_key(), now);
  if (!body) return std::unexpected(std::move(body.error()));
  KeptReceipt receipt;
  receipt.kind = ReceiptKind::Run;
  receipt.pick = pick;
  receipt.body = std::move(*body);
  // The outcome and the wall are stored beside the body because the row and the notice are built
  // from them once a filing succeeds, possibly on a later pass.
  receipt.outcome = outcome;
  receipt.post_click_wall = post_click_wall;
  return deliver(env, env.client(), std::move(receipt));
}

std::expected<void, std::string> refile_run_receipt(const RunnerEnv& env, const api::ApiClient& client,
                                                    KeptReceipt receipt) {
  // finish_filed reads the outcome without testing it, so a receipt that has none must stop here.
  if (!receipt.outcome) return std::unexpected(std::string("the kept receipt has no run outcome"));
  return deliver(env, client, std::move(receipt));
}

bool retry_kept_receipt(const RunnerEnv& env) {
  std::optional<KeptReceipt> due;
  std::optional<RunnerEnv> run;
  {
    auto state = env.state->lock();
    const auto now = env.clock().now();
    // Takes the first due entry in list order, not the one that has waited longest. Each call
    // files at most one.
    auto found = std::find_if(state->jobs.kept_receipts.begin(), state->jobs.kept_receipts.end(),
                              [&](const KeptReceipt& entry) { return entry.next_attempt_at <= now; });
    if (found == state->jobs.kept_receipts.end()) return false;
    // Not due again while this filing runs.
    found->next_attempt_at = now + kept_receipt_wait(found->failures + 1);
    // Copied, because the list can change once the lock is released for the filing. The wait set
    // above counts this attempt as failed in advance.
    due = *found;
    // The pairing the receipt was kept under, never one that follows an unpair meanwhile; its park, too.
    run.emplace(env.for_run(*state));
  }
  // Taken before the receipt is moved into the filing, since the warning below still needs the
  // name.
  const std::string company = due->pick.job.company;
  const api::ApiClient client = run->client();
  const auto filed = due->kind == ReceiptKind::Handoff ? refile_handoff_receipt(*run, client, std::move(*due))
                                                       : refile_run_receipt(*run, client, std::move(*due));
  if (!filed)
    log::warn(log::target::kWorker, "the receipt for {} is still not filed: {}", company, filed.error());
  return true;
}

}  // namespace ombrel::worker
