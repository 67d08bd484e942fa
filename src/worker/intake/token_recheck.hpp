// The device-token re-check: one rejection of the device token may be a server hiccup, so the worker
// waits, sends one heartbeat of its own and unpairs only when that is rejected too. Every background
// caller whose call was refused with "E_DEVICE_TOKEN_INVALID" runs it and waits for it to end.
#pragma once

#include <chrono>
#include <stop_token>
#include <string_view>

#include "core/runtime/guarded.hpp"
#include "worker/state/paired_work.hpp"

namespace ombrel::worker {

// How long the re-check waits before its own heartbeat.
inline constexpr std::chrono::seconds kTokenRecheckDelay{5};

// `work` is the work whose call was refused, `label` names that call. A token that is no longer this
// computer's (the work's pairing ended) is not re-checked: its heartbeat would go with the next pairing's
// state, and there is nothing left to undo. While one re-check is in flight, others only log. The
// worker-state lock is held only for short sections, never during the wait, the heartbeat or the
// keychain deletes of an unpair. The heartbeat goes with the work's client, and a second rejection
// unpairs only while the work's pairing still holds (its gate), so a pairing made during the re-check is
// kept. The work's stop ends the wait and the heartbeat: the re-check then decides nothing and leaves its
// mark cleared.
void reverify_device_token(const PairedWork& work, std::string_view label);

}  // namespace ombrel::worker
