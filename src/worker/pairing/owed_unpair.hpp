// Finishing an unpair: the keychain part, which a locked keyring, an unanswered prompt or a stop halfway can
// leave undone. Until it is done the written-down unpair (unpair_record.hpp) stays, and so this computer
// stays unpaired: it is finished right after the unpair, and again at start (before the device token is read)
// and before a new pairing, which waits for it.
//
// Finishes run one at a time, each reading what is owed only once it has its turn: two finishes of the same
// unpair (the start-up check's and a pairing's, or those of a pairing submitted twice) never both delete,
// and a pairing, which begins only after its own finish, never meets a finish that read the record before
// it: such a finish reads it settled and deletes nothing.
//
//   auto left = finish_owed_unpair({state, &passwords});   // at start, before pairing
//   if (!left.none()) ...left.text()...                     // what the keychain still holds
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/runtime/guarded.hpp"
#include "keychain/keychain.hpp"
#include "portal/env.hpp"
#include "worker/pairing/unpair_record.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// What finishing an unpair works with.
struct UnpairEnv {
  // Its backend client gives the keychain and a revoke's connection; the record changes under its lock.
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
};

// Whether a revoke is sent again with the ended pairing's token while the keychain still holds it.
enum class RevokeAgain { No, Yes };

// What an unpair took on under the worker-state lock, for its own finish.
struct TakenUnpair {
  // What it owes, as it was to be written down; kept here too for when that failed.
  UnpairRecord record;
  bool written = false;
  // Its deletes, in their items' lines since the unpair, ahead of any later pairing's writes.
  std::optional<keychain::PendingClear> clear;
};

// In its turn: deletes what the written-down unpair owes, merged with what `own` took on when this is that
// unpair's own finish (its taken-on deletes then stand for the pairing's items), and the job-site passwords
// when either asks for them, all within one keychain wait; with RevokeAgain::Yes the device token is read
// first and, when it is the ended pairing's, sent in one more revoke (its only use). An own unpair that could
// not be written down is written again first, before the keychain step, while no pairing was made since.
// Once everything is known gone, the record goes. Call it without the worker-state lock; it takes a save
// turn for the passwords.
UnpairLeft finish_unpair(const UnpairEnv& env, std::optional<TakenUnpair> own, RevokeAgain revoke);

// The unpair left owed, if any, finished as above with a revoke sent again, and logged: "the unpair left
// unfinished is done: keychain cleared", or a warning naming what is left.
UnpairLeft finish_owed_unpair(const UnpairEnv& env);

}  // namespace ombrel::worker
