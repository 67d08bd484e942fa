// Unpairing: takes this computer off the account and brings the worker back to the pairing screen. The
// person asks for it in the panel, or the token re-check unpairs after a second rejection of the device
// token. Settings, the résumé kit, notices and today's rows stay.
#pragma once

#include <string_view>

#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

inline constexpr std::string_view kPairingLostTitle = "Pairing lost";
inline constexpr std::string_view kPairingLostDetail =
    "Your computer lost its pairing. Reconnect from your phone to keep applying.";

// With the worker-state lock held by the caller: forgets this computer's secrets (keychain and memory),
// drops the work that belonged to the pairing, hands every held browser to the hold runner to be
// abandoned, and starts the best-effort revoke with the old token. Pushes nothing.
void unpair(WorkerState& state, bool by_person);

}  // namespace ombrel::worker
