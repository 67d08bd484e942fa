// The heartbeat task: applies the account's settings once, then every 30 s tells the server what this
// computer is doing and carries out what it sends back (refill a hold, set the paused flag). Its answers
// drive the offline flag and the network-outage notices; a rejected device token starts the re-check.
#pragma once

#include <chrono>
#include <stop_token>
#include <vector>

#include "api/heartbeat.hpp"
#include "core/runtime/guarded.hpp"
#include "worker/intake/expired_hold.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// Counted from the end of one cycle to the start of the next.
inline constexpr std::chrono::seconds kHeartbeatPeriod{30};

// Applies "set_paused" commands in order (logging each that changes the flag) and collects the usable
// "refill_hold" commands; anything else is ignored without a line. Lock held.
std::vector<ExpiredHoldReport> apply_heartbeat_commands(WorkerState& state,
                                                        const std::vector<api::WorkerCommand>& commands);

// One heartbeat: nothing while unpaired. The lock is held only to copy the report and to apply the
// answer, never across the call, a recovery or the re-check. The answer, its refills and the re-check
// belong to the pairing the beat was sent for (worker/state/paired_work.hpp). `stop` ends the call and every
// wait in it; a stopped heartbeat changes nothing.
void heartbeat_cycle(core::Guarded<WorkerState>& state, const std::stop_token& stop = {});

// pull_config, then a heartbeat at once and one 30 s after each; runs until stopped. While unpaired it
// sends nothing and waits for a pairing, which brings a heartbeat at once.
void heartbeat_task(core::Guarded<WorkerState>& state, const std::stop_token& stop);

}  // namespace ombrel::worker
