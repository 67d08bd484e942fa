/*
 * Turns the report of an expired hold into a refill entry and a notice. The state is checked under
 * the lock, the pick is then fetched from the cache on disk or from the server with the lock
 * released, and the result is applied under the lock again. Because the state can change in
 * between, the check for a waiting refill is made twice.
 */
#include "worker/intake/expired_hold.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "api/hold_refill.hpp"
#include "core/log/log.hpp"
#include "core/saturating.hpp"
#include "hold_cache/hold_cache.hpp"
#include "worker/intake/outside_ids.hpp"
#include "worker/notices/notice.hpp"

namespace ombrel::worker {

namespace {

bool waits_for_refill(const WorkerState& state, const std::string& hold_id) {
  return std::any_of(state.jobs.refills.begin(), state.jobs.refills.end(),
                     [&](const RefillEntry& entry) { return entry.hold_id == hold_id; });
}

// Held entries are compared by the hold id in their value, not by the map's key.
bool already_here(const WorkerState& state, const std::string& hold_id) {
  return waits_for_refill(state, hold_id) ||
         std::any_of(state.jobs.held.begin(), state.jobs.held.end(),
                     [&](const auto& entry) { return entry.second.hold_id == hold_id; });
}

// The count is the report's own for a cached pick and the server's for a fetched one.
struct Recovered {
  records::PullPick pick;
  std::int64_t refill_count = 0;
};

std::optional<Recovered> from_server(const PairedWork& work, const ExpiredHoldReport& report) {
  // A request after the one that brought the report: it and its retries go only while the pairing holds.
  auto asked = work.call([&](const api::ApiClient& client) {
    return api::refill_hold(client, {report.hold_id, api::new_idempotency_key(), std::nullopt, ""});
  });
  // Ended or stopped while it asked: what came back (or its stop) is no failure worth a line.
  if (!asked.ran()) return std::nullopt;
  auto& answer = *asked;
  if (!answer) {
    const auto& error = answer.error();
    const std::string code = error.code_text();
    // These three codes mean there is nothing left to recover, so they are logged as information;
    // other errors get a warning. Neither is retried here.
    if (error.is_coded() &&
        (code == api::kHoldNotOpen || code == api::kHoldNotFound || code == api::kRefillExhausted)) {
      log::info(log::target::kWorker, "the server had already moved pick {} on ({}); not recovering hold {}",
                report.pick_id, code, report.hold_id);
    } else {
      log::warn(log::target::kWorker, "could not fetch refill state for pick {} (hold {}): {}",
                report.pick_id, report.hold_id, code);
    }
    return std::nullopt;
  }
  if (!answer->pull_item) {
    log::warn(
        log::target::kWorker,
        "refill_hold signal for pick {} (hold {}): the server's refill state carried no pull_item; cannot "
        "recover it",
        report.pick_id, report.hold_id);
    return std::nullopt;
  }
  // The pick must be judged before the next line moves it out of the answer.
  if (!admit_pick(*answer->pull_item)) return std::nullopt;
  return Recovered{std::move(*answer->pull_item),
                   core::clamp_to<std::int64_t>(core::widen(answer->refill_count))};
}

}  // namespace

void recover_expired_hold(const PairedWork& work, const ExpiredHoldReport& report) {
  // An empty path doubles as the sign to stop, so the checks and the copy of the directory share
  // one lock.
  const auto data_dir = work.read([&](const WorkerState& s) -> std::optional<std::filesystem::path> {
    // Gone with its pairing, or already here.
    if (!work.holds(s) || already_here(s, report.hold_id)) return std::nullopt;
    return s.data_dir;
  });
  // Tested before the disk or the server is touched: a count of 1 goes on, 2 ends here.
  if (!data_dir || report.refill_count >= kRecoverRefillsBelow) return;

  std::optional<Recovered> recovered;
  auto cache = hold_cache::load(*data_dir / hold_cache::kCacheFile);
  // A cached pick needs no request, so the server is asked only when the cache lacks the hold.
  if (auto cached = cache.find(report.hold_id); cached != cache.end()) {
    recovered = Recovered{std::move(cached->second.pick), report.refill_count};
  } else {
    recovered = from_server(work, report);
  }
  if (!recovered) return;

  const std::string company = recovered->pick.job.company;
  work.apply([&](WorkerState& s) {
    log::info(log::target::kWorker, "recovering an offline-expired hold for {} (hold {})", company,
              report.hold_id);
    // Settings pulls and heartbeats run side by side and can report the same hold; without this
    // second look it could be queued and announced twice.
    if (waits_for_refill(s, report.hold_id)) return;
    // The pick's id is copied into the link before the pick itself is moved into the refill entry.
    NoticeLink link{recovered->pick.pick_id};
    add_notice(s, {.kind = NoticeKind::HoldExpiredOffline,
                   .severity = NoticeSeverity::Info,
                   .title = "Picked up where you left off",
                   .detail = fmt::format(
                       "A hold on {} expired while you were away. It's back in your queue now.", company),
                   .link = std::move(link),
                   .names = {company}});
    s.jobs.refills.push_back(
        RefillEntry{std::move(recovered->pick), report.hold_id, recovered->refill_count, true, false});
  });
}

}  // namespace ombrel::worker
