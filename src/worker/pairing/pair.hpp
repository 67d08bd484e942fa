// Pairing: joins this computer to the account with the six-digit code the phone or the web app shows, and
// keeps what the backend hands out: the device token in the keychain, the session, the device and account
// ids in the settings. Joining another account than the last one empties the résumé kit.
//
//   pair(context, " 123456\n")           nothing, or the error text the panel's pair command replies
//   settle_pairing_lost_notices(state)   once paired: the "pairing_lost" notices are done with
#pragma once

#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/runtime/guarded.hpp"
#include "keychain/keychain.hpp"
#include "worker/pairing/give_back.hpp"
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
  // The application's stop (quit, log-out, SIGTERM). A pairing stopped before its register sends none; one
  // stopped at its token write gives its device back (give_back.hpp).
  std::stop_token stop;
};

// A code that is not six digits after trimming: "E_PAIRING_INVALID", without a request or a push.
// Otherwise the view shows the pairing as submitted (pushed), and the pairing waits for its turn
// (pairing_turn.hpp): for a pairing or an unpair under way. An unpair still owed is finished first, and
// while it can't be, the pairing fails with "E_KEYCHAIN: {}" before any request: the next account must not
// find the last one's token or passwords. A stop by then fails it with "E_INTERNAL: the worker is quitting"
// before any request. The devices owed back are given back first (give_back.hpp), then this computer
// registers; a failure is the backend's code, "E_UNREACHABLE" or
// "E_INTERNAL". Once registered, the new device is given back (give_back.hpp) whenever the pairing is not
// kept: "E_KEYCHAIN: {}" when the device token can't be kept; "E_PAIRING_NOT_SAVED: could not write config:
// {}" when config.json can't take the new ids (what the keychain held before is put back, the session written
// for it deleted); "E_DEVICE_TOKEN_INVALID: this computer was unpaired while it paired" when an unpair that
// could not wait came meanwhile; "E_KEYCHAIN: the pairing was stopped before its device token was kept"
// when the context's stop came first. The token write never loses what it replaces: a token there that is
// not this pairing's own is given back once it is gone (a pairing kept, or overtaken by an unpair), or put
// back (a pairing that failed). A failure leaves its code in the view and pushes. A pairing kept starts the
// pull of the account's settings for it, and gives back the device it replaces in memory too when that is
// another device's. Counted as under way (PairingUnderWay) for the whole call.
// Call it without the worker-state lock.
std::expected<void, std::string> pair(const PairingContext& context, std::string_view typed_code);

// With a device token present: every "pairing_lost" notice is marked read and dismissed; the list is
// saved (which drops them) when at least one was newly dismissed. Worker-state lock held.
void settle_pairing_lost_notices(WorkerState& state);

}  // namespace ombrel::worker
