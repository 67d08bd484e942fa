#include "worker/intake/needs_you_refresh.hpp"

#include "api/api_error.hpp"
#include "api/rpc.hpp"
#include "core/runtime/change_signal.hpp"
#include "worker/intake/outage.hpp"
#include "worker/intake/token_recheck.hpp"
#include "worker/resumes/requeue_sweep.hpp"

namespace ombrel::worker {

void refresh_needs_you_list(core::Guarded<WorkerState>& state, const api::ApiClient& client) {
  auto rows = api::needs_you_list(client);
  if (client.stop.stop_requested()) return;
  if (rows) {
    auto guard = state.lock();
    const bool was_empty = guard->needs.needs_you.empty();
    guard->needs.needs_you = std::move(*rows);
    guard->needs.needs_you_stale = false;
    guard->needs.needs_you_loading = false;
    if (was_empty && !guard->needs.needs_you.empty()) guard->panel.active_tab = PanelTab::NeedsYou;
    network_outage_end(*guard);
    return;
  }

  const api::ApiError& error = rows.error();
  if (error.rejects_device_token()) reverify_device_token(state, "needs_you_list", client.stop);
  auto guard = state.lock();
  guard->needs.needs_you_stale = true;
  guard->needs.needs_you_loading = false;
  if (error.kind() == api::ApiError::Kind::Unreachable) network_outage_start(*guard);
}

void refresh_needs_you(core::Guarded<WorkerState>& state, const std::stop_token& stop) {
  api::ApiClient client = state.read()->api;
  if (!client.device_token) return;
  client.stop = stop;
  refresh_needs_you_list(state, client);
  if (stop.stop_requested()) return;
  requeue_resume_parks(state, refresh_needs_you_list, stop);
}

void needs_you_refresher(core::Guarded<WorkerState>& state, const PanelVisible& panel_visible,
                         const std::stop_token& stop) {
  const core::Clock& clock = *state.read()->clock;
  bool was_visible = false;
  std::optional<core::MonoTime> last_refresh;
  // Nothing in the state says whether the panel is shown: showing it is marked on the state, which wakes
  // every watch, while no write moves this one.
  const auto shown = state.watch([](const WorkerState&) { return true; });
  if (!clock.sleep_for(kPanelLook, stop)) return;
  core::repeat_on_changes(shown.changes(), clock, stop, kPanelLook, [&] {
    if (!panel_visible()) {
      was_visible = false;
      last_refresh.reset();
      return core::NextPass::on_change();
    }
    const bool just_opened = !was_visible;
    was_visible = true;
    const auto now = clock.now();
    const bool due =
        just_opened || !last_refresh ||
        std::chrono::duration_cast<std::chrono::seconds>(now - *last_refresh) >= kNeedsYouRefreshEvery;
    if (!due) return core::NextPass::soon();
    last_refresh = now;
    refresh_needs_you(state, stop);
    if (just_opened && !state.read()->needs.needs_you.empty()) {
      auto guard = state.lock();
      if (!guard->needs.needs_you.empty()) guard->panel.active_tab = PanelTab::NeedsYou;
    }
    return core::NextPass::soon();
  });
}

}  // namespace ombrel::worker
