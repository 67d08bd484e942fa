// The heartbeat task: starts the pull of the account's settings, and every 30 s tells the server what this
// computer is doing and carries out what it sends back (refill a hold, set the paused flag). Its answers
// drive the offline flag and the network-outage notices; a rejected device token starts the re-check.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <vector>

#include "api/heartbeat.hpp"
#include "core/runtime/guarded.hpp"
#include "worker/intake/expired_hold.hpp"
#include "worker/state/paired_work.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// Counted from the end of one cycle to the start of the next.
inline constexpr std::chrono::seconds kHeartbeatPeriod{30};

// Applies "set_paused" commands in order (logging each that changes the flag) and collects the usable
// "refill_hold" commands; anything else is ignored without a line. Lock held.
std::vector<ExpiredHoldReport> apply_heartbeat_commands(WorkerState& state,
                                                        const std::vector<api::WorkerCommand>& commands);

// One heartbeat of the work's pairing: nothing for work begun unpaired. The lock is held only to copy the
// report and to apply the answer, never across the call, a recovery or the re-check. The answer, its
// refills and the re-check pass the work's gate (worker/state/paired_work.hpp): the work's stop ends the
// call and every wait in it, and a stopped heartbeat changes nothing.
void heartbeat_cycle(const PairedWork& work);

// Starts the pull of the account's settings on a task of its own (account_settings.hpp), handed the work
// of the pairing the task starts in; it returns at once.
using SettingsPullStarter = std::function<void(const PairedWork&)>;

// Starts the settings pull when it starts in a pairing, then a heartbeat at once and one 30 s after each;
// runs until stopped. The pull, its retries and its recovery of expired holds run beside the beats and
// never hold them up. While unpaired it sends nothing and waits for a pairing, which brings a heartbeat at
// once (the pairing pulls the settings itself); the 30 s after a beat end when its pairing ends, so every
// pairing's first beat goes out as soon as it begins.
void heartbeat_task(core::Guarded<WorkerState>& state, const std::stop_token& stop,
                    const SettingsPullStarter& start_pull);

}  // namespace ombrel::worker
