#include "worker/intake/outage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/log/log.hpp"
#include "core/time/local_clock_text.hpp"
#include "worker/notices/notice.hpp"

namespace ombrel::worker {

namespace {

// Whole seconds from `since` to `now`; 0 when the clock reads earlier.
std::int64_t whole_seconds_since(core::MonoTime since, core::MonoTime now) {
  if (now <= since) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

}  // namespace

void network_outage_start(WorkerState& state) {
  if (!state.intake.outage_since) {
    state.intake.outage_since = OutageStart{state.clock->now(), state.clock->wall_now()};
    log::info(log::target::kWorker, "network: can't reach Ombrel (outage started)");
  }
  if (state.intake.outage_notice_id) return;
  const OutageStart start = *state.intake.outage_since;
  if (whole_seconds_since(start.since, state.clock->now()) < kOutageNoticeAfter.count()) return;

  add_notice(state, {.kind = NoticeKind::Offline,
                     .severity = NoticeSeverity::Info,
                     .title = fmt::format("Can't reach Ombrel since {}.", local_clock_text(start.since_utc)),
                     .detail = "We'll keep trying. Jobs pick up again on their own."});
  // Adopt the notice at the front: the one just added, or an older unresolved one that made the list
  // decline a duplicate. Anything else at the front leaves the flag clear for the next call to retry.
  if (!state.notices.empty()) {
    const Notice& newest = state.notices.front();
    if (newest.kind == NoticeKind::Offline && !newest.resolved_at) state.intake.outage_notice_id = newest.id;
  }
}

void network_outage_end(WorkerState& state) {
  if (!state.intake.outage_since) return;
  const OutageStart start = *state.intake.outage_since;
  state.intake.outage_since.reset();
  const auto now = state.clock->now();
  const auto now_utc = state.clock->wall_now();
  log::info(log::target::kWorker, "network: reached Ombrel again after {} s",
            whole_seconds_since(start.since, now));

  if (!state.intake.outage_notice_id) return;
  const std::string notice_id = *std::exchange(state.intake.outage_notice_id, std::nullopt);
  const auto found = std::find_if(state.notices.begin(), state.notices.end(),
                                  [&](const Notice& notice) { return notice.id == notice_id; });
  if (found != state.notices.end()) {
    found->title = fmt::format("Couldn't reach Ombrel from {} to {}.", local_clock_text(start.since_utc),
                               local_clock_text(now_utc));
    found->detail = "Jobs picked up again on their own.";
    found->resolved_at = now_utc;
  }
  persist_notices(state);
}

}  // namespace ombrel::worker
