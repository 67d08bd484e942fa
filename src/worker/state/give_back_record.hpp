// give_back_owed.json: what names the devices owed back (worker/pairing/give_back.hpp), never their tokens,
// which are in their keychain items. A record that is lost loses only the names, and one entry that can't be
// read never costs the others.
//
//   save_give_back_record(locked)   after every change of what is owed
//   load_give_back_record(locked)   at start
#pragma once

#include <string_view>

#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

inline constexpr std::string_view kGiveBackFile = "give_back_owed.json";

// Written whole from what is owed (removed when nothing is): a failure logs "could not persist
// give_back_owed.json: {}"; the next change writes it whole again. Lock held.
void save_give_back_record(WorkerState& locked);

// The devices the record names, each due at once and known only from it until the keychain's search. A record
// that can't be read is left alone; a damaged one, or one with an entry that can't be read, is kept aside
// and what could be read of it written anew, that entry skipped alone.
void load_give_back_record(WorkerState& locked);

}  // namespace ombrel::worker
