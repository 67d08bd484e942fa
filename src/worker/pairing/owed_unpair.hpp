// Finishing an unpair: the keychain part, which a locked keyring, an unanswered prompt or a stop halfway can
// leave undone. Until it is done the written-down unpair (unpair_record.hpp) stays, and so this computer
// stays unpaired: it is finished right after the unpair, and again at start (before the device token is read)
// and before a new pairing, which waits for it.
//
// Finishes run in the pairing turn (pairing_turn.hpp), each reading what is owed only once it has the turn:
// two finishes of the same unpair (the start-up check's and a pairing's, or those of a pairing submitted
// twice) never both delete, and a pairing, which holds the turn through its own finish, never meets a
// finish that read the record before it: such a finish reads it settled and deletes nothing.
//
//   auto left = finish_owed_unpair({state, &passwords});   // at start
//   auto left = finish_owed_unpair(env, turn);             // a pairing's, in its turn
//   if (!left.none()) ...left.text()...                     // what the keychain still holds
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/guarded.hpp"
#include "keychain/keychain.hpp"
#include "portal/env.hpp"
#include "worker/pairing/pairing_turn.hpp"
#include "worker/pairing/unpair_record.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// What finishing an unpair works with.
struct UnpairEnv {
  // Its backend client gives the keychain; the record and the give-backs change under its lock.
  core::Guarded<WorkerState>& state;
  // Where the job-site passwords are forgotten; none: a forget that is owed stays owed.
  const portal::PortalEnv* passwords = nullptr;
};

// What an unpair still owes.
struct UnpairLeft {
  // Items of the application's service the keychain has not confirmed gone.
  std::vector<std::string> items;
  bool job_site_passwords = false;
  // The record itself could not be cleared.
  bool record = false;
  // The unpair could not be written down: what is left here is finished by nothing later.
  bool unrecorded = false;

  bool none() const { return items.empty() && !job_site_passwords && !record; }
  // "device-token, lockbox-key and the job site passwords".
  std::string text() const;
  // The person asked to forget the passwords, and they are neither forgotten nor still owed.
  bool forget_dropped() const { return job_site_passwords && unrecorded; }
};

// What an unpair took on under the worker-state lock, for its own finish.
struct TakenUnpair {
  // What it owes, as it was to be written down; kept here too for when that failed.
  UnpairRecord record;
  bool written = false;
  // The state's `api.pairing()` right after the unpair: the finish acts for this unpair only while it still
  // holds.
  api::Pairing unpaired;
  // Its deletes, in their items' lines since the unpair, ahead of any later pairing's writes.
  std::optional<keychain::PendingClear> clear;
};

// In the turn: deletes what the written-down unpair owes, merged with what `own` took on when this is that
// unpair's own finish (its taken-on deletes then stand for the pairing's items), and the job-site passwords
// when either asks for them, all within one keychain wait. "device-token" is read first: a token there that
// is the ended pairing's (any token, when the record names none) or one owed back already is given back
// (give_back.hpp) and deleted once its give-back is kept, and while it can't be kept nothing is deleted;
// another pairing's token is left for the start to use. An own unpair that could not be written down is
// written again first, before the keychain step. When a pairing was made since the own unpair, only its
// taken-on deletes run (ahead of that pairing's writes in their items' lines): its forget and its notices
// belonged to the pairing that ended. Once everything is known gone, the record goes.
// Call it without the worker-state lock; it takes a save turn for the passwords.
UnpairLeft finish_unpair(const UnpairEnv& env, const PairingTurn& turn, std::optional<TakenUnpair> own);

// The unpair left owed, if any, finished as above, and logged: "the unpair left
// unfinished is done: keychain cleared", or a warning naming what is left. The first waits for the turn.
UnpairLeft finish_owed_unpair(const UnpairEnv& env);
UnpairLeft finish_owed_unpair(const UnpairEnv& env, const PairingTurn& turn);

}  // namespace ombrel::worker
