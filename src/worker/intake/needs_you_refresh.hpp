// The needs-you list: the account's picks that wait for the person (parked with open questions, parked for
// a missing résumé or a job-site account, handed off), kept in the worker state for the panel's tab.
//
//   refresh_needs_you(state)                       one refresh, then the résumé-park sweep; the refresher
//                                                  and the panel commands that change a pick call it
//   needs_you_refresher(state, panel_visible, ...) refreshes when the panel opens and every 20 s while open
//   refresh_needs_you_list(state, client)          the fetch and its bookkeeping alone (the sweep's too)
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "api/client.hpp"
#include "core/runtime/guarded.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// While the panel stays open, the list is fetched again once this much has passed.
inline constexpr std::chrono::seconds kNeedsYouRefreshEvery{20};
// How often the refresher looks at the panel while it is open.
inline constexpr std::chrono::seconds kPanelLook{1};

// Whether the panel window is shown; no window or a failed question counts as hidden.
using PanelVisible = std::function<bool()>;

// Rows: stored in place of the old ones (the first rows into an empty list open the needs-you tab), the
// stale and loading marks cleared, an open outage closed. Failure: the old rows stay and are marked
// stale; a rejected device token is re-verified first, an unreachable backend opens or continues the
// outage. No lock is held during the call or the re-check. The client's stop ends both; a stopped fetch
// changes nothing.
void refresh_needs_you_list(core::Guarded<WorkerState>& state, const api::ApiClient& client);

// Nothing without a device token (no call, no sweep). Otherwise the fetch, then the résumé-park sweep to
// its end, whatever the fetch gave. `stop` (the calling task's) ends the calls and their waits.
void refresh_needs_you(core::Guarded<WorkerState>& state, const std::stop_token& stop = {});

// Looks at the panel once a second while it is open and refreshes when it has just opened and then every
// 20 s; the first rows of a panel that just opened switch it to the needs-you tab. While the panel is
// hidden nothing is fetched and the refresher waits for the panel to be shown (marked on the worker
// state by whatever shows it) instead of looking every second; no write to the state wakes it. Runs
// until stopped.
void needs_you_refresher(core::Guarded<WorkerState>& state, const PanelVisible& panel_visible,
                         const std::stop_token& stop);

}  // namespace ombrel::worker
