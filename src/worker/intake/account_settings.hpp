// The account's worker settings: paused, auto mode, the pace profile, quiet hours, a hold window per
// application system, the résumé kit and the holds that expired while this computer was away. They are
// pulled when the heartbeat task starts, from the start-up check and whenever a pairing begins; a pull
// that fails is tried again, less and less often, until the account answers, and as soon as another request
// of the pairing is answered (though no sooner than a heartbeat period after the last try). They belong to
// the pairing they were pulled for and go with it: until the first answer of a pairing is applied its
// settings are unknown, and the job runner starts no fill (account_settings_known). A word that can stop
// fills and can't be read is never taken as "go": until an answer of the pairing brings it readable, fills
// wait as for settings unknown, and the pull goes on as after a failure. The panel is told that the
// settings can't be reached from the first attempt that fails (settings_wait).
//
//   pull_config(work)                       pulls until answered, for the pairing `work` was begun in
//   pull_config_once(work)                  one pull; pull_config_again(work) the tries after it
//   apply_settings(state, answer)           one critical section (lock held); gives the expired holds
//   account_settings_known(state)           whether fills may go by this pairing's settings (lock held)
//   settings_wait(state)                    why not, for the panel (lock held)
//   forget_account_settings(state)          an unpair: back to the defaults (lock held)
//   pace_for_profile("brisk")               20 new fills an hour
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "api/state_records.hpp"
#include "core/runtime/guarded.hpp"
#include "worker/intake/expired_hold.hpp"
#include "worker/intake/heartbeat.hpp"
#include "worker/state/paired_work.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// "human" 12, "brisk" 20, "slow" 6 new fills an hour; names compare exactly; none for any other.
std::optional<std::uint32_t> pace_for_profile(std::string_view profile);

// Applies the settings in order: paused and auto mode, back online, the kit, quiet hours (warnings when
// their times do not parse or their zone is unknown), the hold windows, the pace (saving config.json when
// it changes), then the summary line. A field that could not be read is named in a warning and keeps its
// value; the others apply. From then on the pairing's settings are known, unless a field that can stop
// fills (kStopFields) could not be read and no earlier answer of the pairing brought it: fills then wait
// for an answer that does. Gives the expired holds whose ids may enter, in the server's order. Lock held.
std::vector<ExpiredHoldReport> apply_settings(WorkerState& state, api::StateAnswer answer);

// The fields of the account's settings whose word can stop fills.
inline constexpr std::array<std::string_view, 3> kStopFields = {"paused", "quiet_hours", "ats_hold_windows"};

// Whether fills may go by the settings of the pairing this computer is in: an answer was applied and
// every field of kStopFields has been read in one; never while unpaired.
bool account_settings_known(const WorkerState& state);

// Why fills wait for the account's settings: not at all (unpaired, or known), asked and not answered yet,
// the last pull failed, or an answer came with a field that can stop fills unreadable.
enum class SettingsWait : std::uint8_t { None, Asking, Unreached, Unreadable };
SettingsWait settings_wait(const WorkerState& state);

// A pull that failed, or whose answer left a word that can stop fills unread, is tried again after the first
// wait, then after twice that, and so on up to the longest, never more often than the heartbeat beats. Once
// the first wait after a try is over, a request of the pairing answered since the try ends the wait: the
// account answers again, so work follows within about a heartbeat. Nothing wakes the wait before that.
inline constexpr std::chrono::seconds kSettingsRetryFirst = kHeartbeatPeriod;
inline constexpr std::chrono::seconds kSettingsRetryLongest{600};

// One pull for the pairing the work was begun in (a pairing that has just begun): nothing without a device
// token; the answer is applied only while the pairing holds; expired holds are recovered after the lock is
// released, one after the other. True when there is nothing more to do: it was answered, the pairing has
// ended or the work was stopped. False when it should be tried again: it failed ("could not pull config:
// {}"; the state then only notes, for the panel, that the pull failed, as soon as its first attempt has
// failed), or the answer left fills waiting for a field that could not be read.
bool pull_config_once(const PairedWork& work);
// The tries after a first that failed: waits, pulls again through the work's gate with one request a try,
// until one is answered with every field that can stop fills read. Ends at once when the pairing ends or
// the work's stop is requested, waits included.
void pull_config_again(const PairedWork& work);
// Both: pulls until answered.
void pull_config(const PairedWork& work);
// The same for the pairing the state is in now, with the calling task's stop.
void pull_config(core::Guarded<WorkerState>& state, const std::stop_token& stop = {});

// Everything the account's settings set goes back to its default, so none of it rules the next pairing:
// paused, auto mode, quiet hours, the hold windows, the résumé-needed flag, the refills of expired holds,
// what the pulls of the pairing left unread or failed, and the account's pace unless this computer chose
// its own (config.json is saved when it changes). The résumé kit stays for a pairing with the same
// account. Lock held.
void forget_account_settings(WorkerState& state);

}  // namespace ombrel::worker
