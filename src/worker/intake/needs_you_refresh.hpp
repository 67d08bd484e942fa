// The needs-you list: the account's picks that wait for the person (parked with open questions, parked for
// a missing résumé or a job-site account, handed off), kept in the worker state for the panel's tab.
//
//   refresh_needs_you(state)                       one refresh, then the résumé-park sweep; the refresher
//                                                  and the panel commands that change a pick call it
//   needs_you_refresher(state, panel, ...)       refreshes when the panel opens and every 20 s while open
//   refresh_needs_you_list(work)                   the fetch and its bookkeeping alone (the sweep's too)
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "api/client.hpp"
#include "core/runtime/change_signal.hpp"
#include "core/runtime/guarded.hpp"
#include "worker/state/paired_work.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// While the panel stays open, the list is fetched again once this much has passed.
inline constexpr std::chrono::seconds kNeedsYouRefreshEvery{20};
// What the refresher knows of the panel window.
struct PanelLook {
  // Whether the panel window is shown; no window or a failed question counts as hidden.
  std::function<bool()> visible;
  // Raised each time the panel is shown after being hidden; its generation counts those shows.
  const core::ChangeSignal* shown = nullptr;
};

// Rows: stored in place of the old ones (the first rows into an empty list open the needs-you tab), the
// stale and loading marks cleared, an open outage closed. Failure: the old rows stay and are marked
// stale; a rejected device token is re-verified first, an unreachable backend opens or continues the
// outage. No lock is held during the call or the re-check. The rows and the failure are of the work's
// pairing and pass its gate. The work's stop ends both; a stopped fetch changes nothing.
void refresh_needs_you_list(const PairedWork& work);

// Nothing without a device token (no call, no sweep). Otherwise the fetch, then the résumé-park sweep to
// its end, whatever the fetch gave, both for the work's pairing: a command that changed a pick refreshes
// with its own work. The work's stop ends the calls and their waits.
void refresh_needs_you(const PairedWork& work);
// The same for the pairing this computer is in now; `stop` is the calling task's.
void refresh_needs_you(core::Guarded<WorkerState>& state, const std::stop_token& stop = {});

// Refreshes when the panel has just been shown and then every 20 s while it stays open; the first rows of
// a panel that just opened switch it to the needs-you tab. It looks at the panel only when it is shown and
// when a refresh falls due, and waits for nothing else: while the panel is hidden nothing is fetched and
// nothing but a show wakes it. A panel hidden and shown again between two looks counts as just opened.
// An unpaired worker has nothing to fetch: it waits for its pairing (a panel open then counts as just
// opened), and nothing else wakes it.
// Runs until stopped.
void needs_you_refresher(core::Guarded<WorkerState>& state, const PanelLook& panel,
                         const std::stop_token& stop);

}  // namespace ombrel::worker
