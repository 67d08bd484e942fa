/*
 * Looks after browsers left open for the person once a run ends as a hand-off. record_handoff
 * files the receipt and lists the browser with its slot; watch_handoffs goes over that list and
 * releases entries that are too old or whose browser is gone, probing the others through their
 * engine. A release takes the entry off the list under the state lock first and kills the slot
 * under the pool lock afterwards, so the two locks are not held together. Receipts that could not
 * be filed are kept in the worker state and sent again by refile_handoff_receipt.
 */
#include "worker/runner/handoff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "api/receipt.hpp"
#include "core/log/log.hpp"
#include "sidecar/call.hpp"
#include "sidecar/commands.hpp"
#include "worker/diagnostics/engine_crash.hpp"
#include "worker/notices/notice.hpp"
#include "worker/runner/kept_receipts.hpp"
#include "worker/runner/today.hpp"

namespace ombrel::worker {
namespace {

// What a probe needs, copied out under the state lock so that the engine calls can run without it.
struct Probe {
  std::string pick_id;
  std::string hold_id;
  std::size_t slot;
};

// The pick id alone is not enough: a pick may have been released and handed off again since the
// snapshot. The start time tells the new entry from the old one, which keeps a fresh browser from
// being killed.
bool same_entry(const HandoffEntry& a, const HandoffEntry& b) {
  return a.pick_id == b.pick_id && a.slot == b.slot && a.started == b.started;
}

bool past_ceiling(core::MonoTime now, core::MonoTime started) {
  // An age of exactly kHandoffCeiling is already past it. A start later than now counts as new.
  return now >= started && now - started >= kHandoffCeiling;
}

// Whether the entry's browser may still be open: its slot exists and is lent out, or holds an engine
// that has not exited. Pool lock held.
bool browser_may_be_open(sidecar::SidecarPool::Lock& pool, std::size_t slot) {
  if (slot >= pool.slot_count()) return false;
  // A slot that is lent out is in use by another task, so it counts as open without looking at its
  // process.
  if (pool.slot(slot).busy()) return true;
  auto* engine = pool.idle_engine(slot);
  if (engine == nullptr) return false;
  const auto exited = engine->child().try_wait();
  // Open means that the check worked and found no exit status. A check that fails counts as not
  // open, the same as an exit.
  return exited && !exited->has_value();
}

// Kills the released entries' engines under the pool lock, then posts the crash notice for any that had died.
void kill_released(const RunnerEnv& env, const std::vector<HandoffEntry>& released, core::MonoTime now) {
  bool any_died = false;
  {
    auto pool = env.pool->lock();
    for (const auto& entry : released) {
      const std::string_view reason = past_ceiling(now, entry.started) ? "4h ceiling" : "browser closed";
      log::info(log::target::kWorker, "handoff slot {} for {} released ({})", entry.slot, entry.company,
                reason);
      // kill_slot stands on the left of the "or" so that it runs for each entry; the other way
      // round, the first dead engine would end the killing.
      any_died = pool.kill_slot(entry.slot) || any_died;
    }
  }
  if (any_died) post_engine_crash_notice(env.guarded());
}

// Only a plain "open": false counts as closed. Any other shape of answer is read as open, because
// a release kills the browser the person may be working in.
bool answer_says_open(const nlohmann::json& answer) {
  if (!answer.is_object()) return true;
  const auto open = answer.find("open");
  if (open == answer.end() || !open->is_boolean()) return true;
  return open->get<bool>();
}

std::string report_text(const nlohmann::json& report, std::string_view key) {
  if (report.is_object()) {
    if (const auto found = report.find(key); found != report.end() && found->is_string()) {
      return found->get<std::string>();
    }
  }
  return "unknown";
}

std::int64_t report_number(const nlohmann::json& report, std::string_view key) {
  if (!report.is_object()) return 0;
  const auto found = report.find(key);
  if (found == report.end()) return 0;
  // Unsigned values are tested first because the library's integer test accepts them as well. 1280
  // comes back as 1280, while a value above the signed 64-bit maximum, a fraction such as 12.5, or
  // text gives 0.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(value)
               : 0;
  }
  return found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

void log_filed(const std::string& pick_id, const api::HandoffReceiptResponse& answer) {
  log::info(log::target::kWorker, "hand-off recorded: pick={}, ok={}, replayed={}", pick_id, answer.ok,
            answer.replayed);
}

}  // namespace

nlohmann::json handoff_receipt_body(const std::string& pick_id, const std::optional<std::string>& hold_id,
                                    std::string_view idempotency_key) {
  return {{"clicked", false},
          {"hold_id", hold_id ? nlohmann::json(*hold_id) : nlohmann::json(nullptr)},
          {"idempotency_key", std::string(idempotency_key)},
          {"outcome", "handed_off"},
          {"pick_id", pick_id}};
}

std::optional<std::string> handoff_window_line(std::string_view company, const sidecar::RunOutcome& outcome) {
  // The outcome's own field comes before the copy in the raw engine data. A report holding just
  // width 1280 and height 800 reads "state=unknown method=unknown 1280x800"; with no report at all
  // there is no line.
  const nlohmann::json* report = nullptr;
  if (outcome.handoff_window) {
    report = &*outcome.handoff_window;
  } else if (outcome.engine.is_object()) {
    if (const auto found = outcome.engine.find("handoff_window"); found != outcome.engine.end())
      report = &*found;
  }
  if (report == nullptr) return std::nullopt;
  return fmt::format("handoff_window for {}: state={} method={} {}x{}", company,
                     report_text(*report, "state"), report_text(*report, "method"),
                     report_number(*report, "width"), report_number(*report, "height"));
}

void watch_handoffs(const RunnerEnv& env) {
  // A copy of the list, so the pool can be examined without holding the worker state. It may be
  // out of date by the time it is used, hence the second lookup below.
  const auto listed = env.state->read()->handoff.entries;
  if (listed.empty()) return;

  // Classify with the pool lock alone.
  std::vector<HandoffEntry> ended;
  {
    auto pool = env.pool->lock();
    const auto now = env.clock().now();
    for (const auto& entry : listed) {
      if (past_ceiling(now, entry.started) || !browser_may_be_open(pool, entry.slot)) ended.push_back(entry);
    }
  }

  // Release what is still listed (someone else may have released an entry meanwhile), then probe.
  std::vector<HandoffEntry> released;
  std::vector<Probe> probes;
  {
    auto state = env.state->lock();
    for (const auto& entry : ended) {
      const auto found =
          std::find_if(state->handoff.entries.begin(), state->handoff.entries.end(),
                       [&](const HandoffEntry& listed_entry) { return same_entry(listed_entry, entry); });
      if (found == state->handoff.entries.end()) continue;
      state->handoff.entries.erase(found);
      state->handoff.status_at.erase(entry.pick_id);
      released.push_back(entry);
    }
    const auto now = env.clock().now();
    for (const auto& entry : state->handoff.entries) {
      // An entry without a hold id cannot be asked about, so its age and its engine process alone
      // decide when it goes.
      if (!entry.hold_id) continue;
      const auto asked = state->handoff.status_at.find(entry.pick_id);
      // An entry asked less than kHandoffProbeEvery ago is skipped. A stamp later than now does
      // not hold the probe back.
      if (asked != state->handoff.status_at.end() && now >= asked->second &&
          now - asked->second < kHandoffProbeEvery) {
        continue;
      }
      // Stamped before the call, so a probe that fails or gets no slot also waits out the interval
      // instead of being repeated on each pass.
      stamp_pick_time(state->handoff.status_at, entry.pick_id, now);
      probes.push_back({entry.pick_id, *entry.hold_id, entry.slot});
    }
  }
  if (!released.empty()) kill_released(env, released, env.clock().now());

  for (const auto& probe : probes) {
    auto loan = sidecar::acquire_slot(env.pool, probe.slot);
    if (!loan) continue;
    sidecar::SidecarRequest fields;
    fields.hold_id = probe.hold_id;
    auto answer = sidecar::call(loan->process(), sidecar::command::kHandoffStatus, std::move(fields),
                                sidecar::budget::kHandoffStatus);
    // Given back before the answer is acted on, because the release below kills this same slot
    // through the pool.
    sidecar::give_back(*loan);
    if (!answer) {
      log::debug(log::target::kWorker, "handoff_status for {} failed: {}", probe.pick_id,
                 answer.error().message);
      // A failed probe proves nothing about the browser, so the entry stays listed for later
      // passes.
      continue;
    }
    if (!answer_says_open(*answer)) release_handoff_slot(env, probe.pick_id, "browser closed");
  }
}

void release_handoff_slot(const RunnerEnv& env, const std::string& pick_id, std::string_view reason) {
  std::optional<HandoffEntry> entry;
  {
    auto state = env.state->lock();
    const auto found = std::find_if(state->handoff.entries.begin(), state->handoff.entries.end(),
                                    [&](const HandoffEntry& listed) { return listed.pick_id == pick_id; });
    state->handoff.status_at.erase(pick_id);
    // Not listed means that another task released it already. Going on could kill a slot that has
    // since been given to another pick.
    if (found == state->handoff.entries.end()) return;
    entry = *found;
    state->handoff.entries.erase(found);
    stamp_pick_time(state->handoff.released_at, pick_id, env.clock().now());
  }
  log::info(log::target::kWorker, "handoff slot {} for {} released ({})", entry->slot, entry->company,
            reason);
  bool died = false;
  // The pool lock ends with this statement, before the notice goes to the worker state.
  died = env.pool->lock().kill_slot(entry->slot);
  if (died) post_engine_crash_notice(env.guarded());
}

void record_handoff(const RunnerEnv& env, const records::PullPick& pick, const sidecar::RunOutcome& outcome,
                    std::size_t slot) {
  // The client is fixed at the start, and each still_paired check compares against it, so the
  // receipt belongs to one pairing throughout.
  const api::ApiClient client = env.client();
  KeptReceipt receipt;
  receipt.kind = ReceiptKind::Handoff;
  receipt.pick = pick;
  // The idempotency key is made once and stored in the body. A later refile sends the same body,
  // so the backend can recognise a receipt it already has.
  receipt.body = handoff_receipt_body(pick.pick_id, outcome.hold_id, api::new_idempotency_key());
  if (!still_paired(*env.state->read(), client)) {
    (void)dropped_with_pairing(receipt, "not sent");
  } else if (const auto answer = api::post_handoff_receipt(client, receipt.body)) {
    log_filed(pick.pick_id, *answer);
  } else {
    log::warn(log::target::kWorker, "handoff receipt for {} failed: handoff receipt refused: {}",
              pick.job.company, answer.error().code_text());
    auto state = env.state->lock();
    // Unpaired while it was filed: kept now, it would be filed under the next pairing.
    if (!still_paired(*state, client)) {
      state.release();
      (void)dropped_with_pairing(receipt, answer.error().code_text());
    } else {
      add_notice(
          *state,
          {.kind = NoticeKind::FailedHandoffReceipt,
           .severity = NoticeSeverity::NeedsYou,
           .title = "Hand-off didn't confirm",
           .detail = "We couldn't confirm your hand-off went through. It's back in your queue to retry.",
           .link = NoticeLink{pick.pick_id}});
      // A counted refusal is final and is not kept for another try. Other failures are kept,
      // marked as shown because their notice was added just above.
      if (!counted_refusal(answer.error())) {
        receipt.shown = true;
        keep_receipt(*state, std::move(receipt), answer.error(), env.clock().now());
      }
    }
  }
  if (auto line = handoff_window_line(pick.job.company, outcome))
    log::info(log::target::kWorker, "{}", *line);
  // Listed whatever the pairing: the browser stays open for the person, and its slot is released when it
  // closes.
  auto state = env.state->lock();
  // Listing the entry is what puts the browser under watch_handoffs. Its age counts from here,
  // after the filing, not from the start of the run.
  state->handoff.entries.push_back(
      {pick.pick_id, pick.job.company, pick.job.title, outcome.hold_id, env.clock().now(), slot});
}

std::expected<void, std::string> refile_handoff_receipt(const RunnerEnv& env, const api::ApiClient& client,
                                                        KeptReceipt receipt) {
  if (!still_paired(*env.state->read(), client)) return dropped_with_pairing(receipt, "not sent");
  const auto answer = api::post_handoff_receipt(client, receipt.body);
  auto state = env.state->lock();
  // Success and a counted refusal both drop the kept receipt, which ends the retries; any other
  // failure stores it again with the new error.
  if (answer) {
    forget_kept_receipt(*state, receipt_key(receipt));
    state.release();
    log_filed(receipt.pick.pick_id, *answer);
    return {};
  }
  // Checked again under the lock, since the pairing may have ended during the call. The kept
  // receipts are then left untouched, as they may belong to the next pairing.
  if (!still_paired(*state, client)) return dropped_with_pairing(receipt, answer.error().code_text());
  if (counted_refusal(answer.error())) {
    forget_kept_receipt(*state, receipt_key(receipt));
  } else {
    keep_receipt(*state, std::move(receipt), answer.error(), env.clock().now());
  }
  return std::unexpected(fmt::format("handoff receipt refused: {}", answer.error().code_text()));
}

}  // namespace ombrel::worker
