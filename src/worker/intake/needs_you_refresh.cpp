#include "worker/intake/needs_you_refresh.hpp"

#include "api/api_error.hpp"
#include "api/rpc.hpp"
#include "worker/intake/outage.hpp"
#include "worker/intake/token_recheck.hpp"

namespace ombrel::worker {

void refresh_needs_you_list(core::Guarded<WorkerState>& state, const api::ApiClient& client) {
  auto rows = api::needs_you_list(client);
  if (rows) {
    auto guard = state.lock();
    const bool was_empty = guard->needs_you.empty();
    guard->needs_you = std::move(*rows);
    guard->needs_you_stale = false;
    guard->needs_you_loading = false;
    if (was_empty && !guard->needs_you.empty()) guard->active_tab = PanelTab::NeedsYou;
    network_outage_end(*guard);
    return;
  }

  const api::ApiError& error = rows.error();
  if (error.rejects_device_token()) reverify_device_token(state, "needs_you_list");
  auto guard = state.lock();
  guard->needs_you_stale = true;
  guard->needs_you_loading = false;
  if (error.kind() == api::ApiError::Kind::Unreachable) network_outage_start(*guard);
}

}  // namespace ombrel::worker
