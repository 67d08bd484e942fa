// The device-token re-check: one rejection of the device token may be a server hiccup, so the worker
// waits, sends one heartbeat of its own and unpairs only when that is rejected too. Every background
// caller whose call was refused with "E_DEVICE_TOKEN_INVALID" runs it and waits for it to end.
#pragma once

#include <chrono>
#include <stop_token>
#include <string_view>

#include "core/runtime/guarded.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// How long the re-check waits before its own heartbeat.
inline constexpr std::chrono::seconds kTokenRecheckDelay{5};

// `label` names the call that was refused. While one re-check is in flight, others only log. The
// worker-state lock is held only for short sections, never during the wait, the heartbeat or the
// keychain deletes of an unpair. A second
// rejection unpairs only when the worker still holds the token that was checked, so a pairing made
// during the re-check is kept. `stop` (the calling task's) ends the wait and the heartbeat: the re-check
// then decides nothing and leaves its mark cleared.
void reverify_device_token(core::Guarded<WorkerState>& state, std::string_view label,
                           const std::stop_token& stop = {});

}  // namespace ombrel::worker
