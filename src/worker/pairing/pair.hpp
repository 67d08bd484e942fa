// Pairing: joins this computer to the account with the six-digit code the phone or the web app shows, and
// keeps what the backend hands out: the device token in the keychain, the session, the device and account
// ids in the settings. Joining another account than the last one empties the résumé kit.
//
//   pair(context, " 123456\n")           nothing, or the error text the panel's pair command replies
//   settle_pairing_lost_notices(state)   once paired: the "pairing_lost" notices are done with
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/runtime/guarded.hpp"
#include "keychain/keychain.hpp"
#include "worker/pairing/owed_unpair.hpp"
#include "worker/pairing/pairing_turn.hpp"
#include "worker/state/paired_work.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

inline constexpr std::string_view kPairingInvalid = "E_PAIRING_INVALID";
inline constexpr std::string_view kPairingKeychainCode = "E_KEYCHAIN";
// config.json could not take the new pairing's ids.
inline constexpr std::string_view kPairingNotSavedCode = "E_PAIRING_NOT_SAVED";
// An unpair came while the pairing was under way (the token re-check's): the page words it as an unpair.
inline constexpr std::string_view kPairingOvertakenCode = "E_DEVICE_TOKEN_INVALID";

// What pairing works with; the application builds it from App.
struct PairingContext {
  core::Guarded<WorkerState>& state;
  // The device token goes here when the backend context carries no keychain of its own.
  const keychain::Keychain& keychain;
  // Builds the panel view and emits it.
  std::function<void()> push_state;
  // Called once the pairing is kept, before the last push; may be empty.
  std::function<void()> paired;
  // Finishes an unpair left owed (finish_owed_unpair) in the pairing's turn: what it still owes. May be
  // empty.
  std::function<UnpairLeft(const PairingTurn&)> finish_unpair;
  // Starts the pull of the account's settings for the new pairing and returns at once: given the pairing's
  // work, begun in the section that keeps it, so nothing the pull brings reaches a later pairing. Called
  // once the pairing is kept, before `paired`; may be empty.
  std::function<void(const PairedWork&)> pull_settings;
  // The application's stop. A stop that comes before the pairing is kept ends the token write's wait, and
  // the pairing gives its device back before it ends (give_back_at_stop).
  std::stop_token stop;
};

// How long a pairing stopped before it was kept spends giving its device back: the revoke's answer is
// waited for until kGiveBackRevokeLimit, and, when the backend did not confirm it, the keychain's taking
// of the token for the next start until kGiveBackLimit. A stop waits that long for such pairings.
inline constexpr std::chrono::milliseconds kGiveBackRevokeLimit{2000};
inline constexpr std::chrono::milliseconds kGiveBackLimit{3000};

// Revokes the device of `device_token` on the backend, in the background and best effort: a device this
// computer registered and will not use must not stay on the account.
void give_back_device(const api::ApiClient& client, const core::SecretText& device_token);

// Waits until no pairing is left whose device is registered (or being registered) and neither kept nor done
// being given back, or `deadline` passes on `clock`; a worker-state lock held elsewhere is waited for only
// until then too. False when one was seen left at the deadline. Call it without the worker-state lock.
bool wait_for_unkept_pairings(core::Guarded<WorkerState>& state, const core::Clock& clock,
                              core::MonoTime deadline);

// A code that is not six digits after trimming: "E_PAIRING_INVALID", without a request or a push.
// Otherwise the view shows the pairing as submitted (pushed), and the pairing waits for its turn
// (pairing_turn.hpp): for a pairing or an unpair under way. An unpair still owed is finished first, and
// while it can't be, the pairing fails with "E_KEYCHAIN: {}" before any request: the next account must not
// find the last one's token or passwords. Then this computer registers; a failure is the backend's code,
// "E_UNREACHABLE" or "E_INTERNAL". Once registered, the new device is revoked on the backend (best effort)
// whenever the pairing is not kept: "E_KEYCHAIN: {}" when the device token can't be kept;
// "E_PAIRING_NOT_SAVED: could not write config: {}" when config.json can't take the new ids (the token and
// session written for it are deleted again); "E_DEVICE_TOKEN_INVALID: this computer was unpaired while it
// paired" when an unpair that could not wait came meanwhile; "E_KEYCHAIN: the pairing was stopped before its
// device token was kept" when the context's stop came first (the device is given back within
// kGiveBackLimit; an unpair is written down, so a token the keychain takes late is revoked again and deleted
// at the next start, and when the backend did not confirm the revoke the token is written for that). A
// failure leaves its code in the view and pushes. A pairing kept starts the pull of the account's settings
// for it, and gives back the device it replaces: a pairing live until now, or the token read late at start
// (`replaced_token`), when either is another device's.
// Call it without the worker-state lock.
std::expected<void, std::string> pair(const PairingContext& context, std::string_view typed_code);

// With a device token present: every "pairing_lost" notice is marked read and dismissed; the list is
// saved (which drops them) when at least one was newly dismissed. Worker-state lock held.
void settle_pairing_lost_notices(WorkerState& state);

}  // namespace ombrel::worker
