// Filling one pick: the one operation that turns a queued pick (or an open hold to be filled again) into
// an engine run. It borrows a free engine slot, makes sure a résumé is on this computer, looks up the
// saved Workday account of the posting's site, shows the run as the panel's current job, sends the engine
// one "hold" command (budget 900 s) while relaying its progress, does the bookkeeping every run shares,
// and hands the answer to the routing (routing.hpp), whose result is the fill's.
//
//   auto filled = worker::fill_pick(env, pick, std::nullopt);      // a new fill
//   auto refilled = worker::fill_pick(env, entry.pick, entry);     // a refill of an open hold
//   if (!filled) log::warn(target, "hold failed: {}", filled.error());
//
// With no free slot (or an engine that will not start) the fill returns success at once and the pick
// stays queued for a later pass. A fill is a run (runner_env.hpp): pinned by its caller where it took the
// pick, or else as it starts. Everything runs on the caller's task; each worker-state section is
// short, and no lock is held across the engine run, the keychain read or a backend call.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "records/pick.hpp"
#include "sidecar/request.hpp"
#include "worker/runner/routing.hpp"
#include "worker/runner/runner_env.hpp"
#include "worker/state/runner_records.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// A pick without a résumé file waits this long for a transfer of one of its renditions to end.
inline constexpr std::chrono::seconds kResumeTransferWait{30};
// Fills in a row without a résumé that trip the breaker.
inline constexpr std::uint32_t kResumeBreakerTrip = 2;
// A hand-off pick that waited longer than this gets the "opened late" notice.
inline constexpr std::chrono::seconds kHandoffLateAfter{899};
// The hold window of a site without one of its own.
inline constexpr std::int64_t kDefaultHoldSeconds = 1200;

// The status text a fill starts with.
std::string opening_status();

// The backend context for the engine's own calls, of the client's pairing; nothing without a publishable
// key or a device token.
std::optional<sidecar::SidecarLlm> copy_engine_context(const api::ApiClient& client);

// The hold window of the job's site in seconds: the entry of its application system, else the entry
// "other"; the entry's window when it is above 0, else 1200 (an entry of its own is never passed over
// for "other", even with a window of 0).
std::int64_t hold_window_seconds(const WorkerState& state, const std::string& ats);

// The engine's "hold" request for the pick (its id and cmd set by the call).
sidecar::SidecarJob sidecar_job(const records::PullPick& pick);

// The bookkeeping every run shares once the engine has answered (lock held): the pick leaves the queue and
// the browser wait list, the current job (or the hand-off card) is cleared, a hand-off run's end is
// stamped, and a hand-off pick that waited too long gets its notice.
void finish_run(WorkerState& state, const records::PullPick& pick, core::MonoTime now);

std::expected<void, std::string> fill_pick(const RunnerEnv& env, const records::PullPick& pick,
                                           const std::optional<RefillEntry>& refill);

// The same fill, with how it went (routing.hpp), for a refill's bookkeeping.
FillReport fill_and_report(const RunnerEnv& env, const records::PullPick& pick,
                           const std::optional<RefillEntry>& refill);

}  // namespace ombrel::worker
