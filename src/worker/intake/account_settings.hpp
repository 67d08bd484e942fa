// The account's worker settings: paused, auto mode, the pace profile, quiet hours, a hold window per
// application system, the résumé kit and the holds that expired while this computer was away. They are
// pulled when the heartbeat task starts, from the start-up check and whenever a pairing begins, never on a
// timer; they belong to the pairing they were pulled for and go with it.
//
//   pull_config(state)                      the pull and everything it applies
//   pull_config(work)                       the same for the pairing `work` was begun in
//   apply_settings(state, settings)         one critical section (lock held); gives the expired holds
//   forget_account_settings(state)          an unpair: back to the defaults (lock held)
//   pace_for_profile("brisk")               20 new fills an hour
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "api/state_records.hpp"
#include "core/runtime/guarded.hpp"
#include "worker/intake/expired_hold.hpp"
#include "worker/state/paired_work.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// "human" 12, "brisk" 20, "slow" 6 new fills an hour; names compare exactly; none for any other.
std::optional<std::uint32_t> pace_for_profile(std::string_view profile);

// Applies the settings in order: paused and auto mode, back online, the kit, quiet hours (a warning when
// their times do not parse), the hold windows, the pace (saving config.json when it changes), then the
// summary line. Gives the expired holds whose ids may enter, in the server's order. Lock held.
std::vector<ExpiredHoldReport> apply_settings(WorkerState& state, api::StateResponse settings);

// Nothing without a device token. A failed pull is only logged; the worker state stays as it was, as it
// does when the pairing the pull was sent for has ended by the answer. Expired holds are recovered after
// the lock is released, one after the other. `stop` (the calling task's) ends
// the calls and their waits.
void pull_config(core::Guarded<WorkerState>& state, const std::stop_token& stop = {});
// The same for the pairing the work was begun in (a pairing that has just begun), ending at its stop.
void pull_config(const PairedWork& work);

// Everything the account's settings set goes back to its default, so none of it rules the next pairing:
// paused, auto mode, quiet hours, the hold windows, the résumé-needed flag, the refills of expired holds,
// and the account's pace unless this computer chose its own (config.json is saved when it changes). The
// résumé kit stays for a pairing with the same account. Lock held.
void forget_account_settings(WorkerState& state);

}  // namespace ombrel::worker
