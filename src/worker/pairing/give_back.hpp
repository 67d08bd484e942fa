// Giving devices back. Every device this computer registered and lets go of (an unpair, a pairing that
// failed or was stopped once the backend had registered it, a device a kept pairing replaces) is revoked on
// the backend through one owed give-back, which holds until the backend confirms the revoke or answers that
// the token is no longer valid. A device registered and forgotten could only be removed from the account,
// and blocks an account that takes one worker.
//
// Where a give-back lives while it is owed:
// - its token in a keychain item of its own, "give-back-<fingerprint>", never in "device-token", which holds
//   only the live pairing's token. The items are what is owed: a start owes back every one it finds, but the
//   one whose token "device-token" holds while the record does not name it (the live pairing's).
// - the device and account ids (and whether it has ended) in kGiveBackFile
// (worker/state/give_back_record.hpp),
//   which names the device in the log; never the token.
// - in this process's memory until the keychain has taken the token: such a token is tried again within
//   seconds, and once more at the quit, since nothing finds it afterwards.
// Each device goes one way through GiveBack::Stage (worker/state/give_backs.hpp): found, owed, being revoked,
// ended (its item deleted, and "device-token" where the token sat, each tried again until gone), gone.
//
// Revokes and pairings take turns (pairing_turn.hpp): a revoke goes only in the pairing turn, so none is out
// while a pairing registers and settles its token, and a pairing gives back every device owed, in its turn,
// before its register. A failure of the network, a 5xx or a 429 holds back every revoke for as long as the
// backend has been failing (kGiveBackFirstRetry to kGiveBackLongestRetry); an answer of the backend to
// another request ends only a wait that a request with no answer began. A device refused otherwise waits on
// its own, doubling. With nothing owed, nothing wakes for the give-back.
//
//   owe_give_back(locked, token, ids, why)   every path that lets go of a device
//   take_back(locked, token)                  a pairing kept with a token: it is live, no longer owed
//   let_go(locked, fingerprint)               owed or given back: never the worker's to use
//   deletable_tokens(locked)                  the tokens an unpair's finish may delete from "device-token"
//   wait_until_kept(state, fingerprint, by)   the token held here safe in its item (or revoked), waited for
//   give_back_before_register(state, turn)    a pairing's, in its turn: every owed device tried first
//   give_back_before_quit(state, clock, by)   the shutdown's: a token only held here tried at once
//   run_give_backs(state, stop)               the task
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/secret_text.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/guarded.hpp"
#include "worker/pairing/pairing_turn.hpp"
#include "worker/state/give_back_record.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

inline constexpr std::string_view kGiveBackItemPrefix = "give-back-";
// The shortest and the longest wait after a failure.
inline constexpr core::Duration kGiveBackFirstRetry = std::chrono::seconds(15);
inline constexpr core::Duration kGiveBackLongestRetry = std::chrono::minutes(30);
// The longest wait while a token is held only in this process's memory.
inline constexpr core::Duration kGiveBackHeldRetry = std::chrono::seconds(2);
// How long a pairing may spend giving back the devices owed (and listing them) before its register.
inline constexpr core::Duration kGiveBackBeforePairing = std::chrono::seconds(10);

// The ids of the device a token belongs to, when known.
struct DeviceIds {
  std::optional<std::string> device_id;
  std::optional<std::string> account_id;
};

// "give-back-<fingerprint>".
std::string give_back_item(std::string_view fingerprint);

// Owes the device of `token` back, logging "giving back device {}: {}" with `why`: written down, its item
// written in the background, the task woken. A token owed already is owed once (its item written again when
// this process holds it and has not seen it kept); one this run gave back is not owed again. A token found in
// "device-token" (`in_device_token`) is deleted there once revoked, also when this run revoked it already.
// Worker-state lock held; nothing waits on the keychain.
void owe_give_back(WorkerState& locked, core::SecretText token, DeviceIds ids, std::string_view why,
                   bool in_device_token = false);

// A pairing kept with `token`, in its turn: a give-back of it ends without a revoke (its item deleted in the
// background), and once the pairing lets go of it, it is owed back like any other. Lock held.
void take_back(WorkerState& locked, const core::SecretText& token);

// Whether the token of this fingerprint is owed or was given back by this run: never the worker's to use.
// Lock held.
bool let_go(const WorkerState& locked, std::string_view fingerprint);

// The fingerprints of the tokens that are safe to delete where else they are: given back, or owed and kept
// in their items. Lock held.
std::vector<std::string> deletable_tokens(const WorkerState& locked);

// False only when this process holds the token of this fingerprint to give back and its item has not taken
// it by `deadline` on the state's clock: its item is written again first when the last write failed. Without
// the lock.
bool wait_until_kept(core::Guarded<WorkerState>& state, std::string_view fingerprint,
                     core::MonoTime deadline);

// A pairing's, in its turn, before its register, so it never meets this computer's own device on the
// account: lists the give-back items first when no search has yet, then tries the revoke of every device
// owed, whatever its wait, within kGiveBackBeforePairing; a failure of the backend ends it early (the
// register would meet it too). A revoke once sent is waited for. Without the lock.
void give_back_before_register(core::Guarded<WorkerState>& state, const PairingTurn& turn,
                               const std::stop_token& stop);

// The shutdown's: each token held only in this process's memory is revoked at once (in the pairing turn),
// while the waits for the keychain's writes go on, until every such token is kept or revoked or `deadline`
// passes on `clock` (a lock held elsewhere is waited for only until then too). Past it, logs each one left
// ("the keychain did not take the token of device {} in time; the device stays on the account unless the
// write still lands") and gives false. Without the lock.
bool give_back_before_quit(core::Guarded<WorkerState>& state, const core::Clock& clock,
                           core::MonoTime deadline);

// The give-back task: lists the keychain's give-back items (a device found there is owed unless it is the
// live pairing's), then revokes what is due, each in the pairing turn, reading a token this process does
// not hold from its item. Confirmed ("the backend confirmed giving back device {}") or answered that the
// token is no longer valid: the item is deleted in the background ("device-token" too, where the token also
// sat), each tried again until gone. A device the keychain turns out not to hold ends with the warning that
// it stays on the account, unless it was revoked. Waits for the next due time or a new give-back, and for
// any answer of the backend only while a request with no answer holds the revokes back; ends at `stop`.
void run_give_backs(core::Guarded<WorkerState>& state, const std::stop_token& stop);

}  // namespace ombrel::worker
