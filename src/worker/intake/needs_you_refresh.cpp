#include "worker/intake/needs_you_refresh.hpp"

#include <optional>
#include <utility>

#include "api/api_error.hpp"
#include "api/rpc.hpp"
#include "core/runtime/change_signal.hpp"
#include "worker/intake/outage.hpp"
#include "worker/intake/token_recheck.hpp"
#include "worker/resumes/requeue_sweep.hpp"

namespace ombrel::worker {

void refresh_needs_you_list(const PairedWork& work) {
  // Its session mint and its retry after a refused session go only while the work's pairing holds; work
  // begun unpaired is refused by the call itself.
  auto asked = work.call([](const api::ApiClient& client) { return api::needs_you_list(client); });
  if (!asked.ran()) return;
  auto& rows = *asked;
  if (rows) {
    // The same rows, fresh and reached, write nothing: a panel left open wakes nobody every refresh.
    work.update([&](WorkerState& s) {
      if (s.needs.rows == *rows && !s.needs.stale && !s.needs.loading && !s.intake.outage_since) return false;
      const bool was_empty = s.needs.rows.empty();
      s.needs.rows = std::move(*rows);
      s.needs.stale = false;
      s.needs.loading = false;
      if (was_empty && !s.needs.rows.empty()) s.panel.active_tab = PanelTab::NeedsYou;
      network_outage_end(s);
      return true;
    });
    return;
  }

  const api::ApiError& error = rows.error();
  if (error.rejects_device_token()) reverify_device_token(work, "needs_you_list");
  work.apply([&](WorkerState& s) {
    s.needs.stale = true;
    s.needs.loading = false;
    if (error.kind() == api::ApiError::Kind::Unreachable) network_outage_start(s);
  });
}

void refresh_needs_you(const PairedWork& work) {
  // Unpaired, or the pairing of the work that asked for the refresh has ended.
  if (!work.holds()) return;
  refresh_needs_you_list(work);
  if (work.client().stop.stop_requested()) return;
  requeue_resume_parks(work, refresh_needs_you_list);
}

void refresh_needs_you(core::Guarded<WorkerState>& state, const std::stop_token& stop) {
  refresh_needs_you(PairedWork::begin(state, "needs_you_list", stop));
}

void needs_you_refresher(core::Guarded<WorkerState>& state, const PanelLook& panel,
                         const std::stop_token& stop) {
  const core::Clock& clock = *state.read()->clock;
  // Without a device token there is nothing to fetch: an unpaired worker waits for its pairing, and
  // neither a show nor time wakes it.
  const auto paired = state.watch([](const WorkerState& s) { return s.api.device_token().has_value(); });
  bool was_visible = false;
  // While the panel stays visible: when the next refresh falls due (the last one plus 20 s).
  core::MonoTime refresh_due = core::kNoDeadline;
  // Every show counts, also one made before the refresher first waits.
  core::ChangeSignal::Generation shows_seen = 0;
  // Just paired: a panel open at that moment counts as just opened.
  bool look_now = false;
  for (;;) {
    const core::ChangeSignal::Generation pairings_seen = paired.changes().generation();
    if (!state.read()->api.device_token()) {
      was_visible = false;
      refresh_due = core::kNoDeadline;
      if (paired.changes().wait_until(clock, core::kNoDeadline, pairings_seen, stop) ==
          core::ChangeSignal::Wake::Stopped)
        return;
      look_now = true;
      continue;
    }
    if (!look_now &&
        panel.shown->wait_until(clock, refresh_due, shows_seen, stop) == core::ChangeSignal::Wake::Stopped)
      return;
    if (!state.read()->api.device_token()) continue;  // unpaired meanwhile
    const core::ChangeSignal::Generation shows = panel.shown->generation();
    const bool just_paired = std::exchange(look_now, false);
    const bool shown_again = shows != shows_seen || just_paired;
    shows_seen = shows;
    if (!panel.visible()) {
      was_visible = false;
      refresh_due = core::kNoDeadline;
      continue;
    }
    const bool just_opened = !was_visible || shown_again;
    was_visible = true;
    const core::MonoTime now = clock.now();
    if (!just_opened && now < refresh_due) continue;
    refresh_due = now + kNeedsYouRefreshEvery;
    refresh_needs_you(state, stop);
    if (stop.stop_requested()) return;
    if (just_opened && !state.read()->needs.rows.empty()) {
      auto guard = state.lock();
      if (!guard->needs.rows.empty()) guard->panel.active_tab = PanelTab::NeedsYou;
    }
  }
}

}  // namespace ombrel::worker
