// What the give-back's own files share (give_back*.cpp); the rest of the worker uses give_back.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/runtime/guarded.hpp"
#include "keychain/keychain.hpp"
#include "worker/state/give_backs.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker::give_back_parts {

// The give-back of this fingerprint, or none.
GiveBack* find(GiveBacks& give_backs, std::string_view fingerprint);
const GiveBack* find(const GiveBacks& give_backs, std::string_view fingerprint);

// Where the items go; none when the backend context keeps its secrets in memory only.
std::shared_ptr<keychain::Keychain> keychain_of(const WorkerState& state);

// Its device id, or "with token <fingerprint>", for the log.
std::string describe_device(const OwedDevice& device);

// Writes its token to its item in the background, unless it is kept already or a write of it is out; the
// keychain's thread tells the outcome and wakes the waits, touching nothing else (it may run on this thread,
// under the lock).
void keep_token(const WorkerState& locked, GiveBack& entry);

// "the token of device {} is not in the keychain; …": a device nothing here can give back any more.
void warn_not_in_keychain(const OwedDevice& device);

// Its item deleted in the background, once, and the give-back forgotten. Lock held.
void forget(WorkerState& locked, std::string_view fingerprint);

// Counts one more failure in a row and gives the wait after it: kGiveBackFirstRetry, doubling, up to the
// longest.
core::Duration next_retry(std::uint32_t& failures);
std::int64_t whole_seconds(core::Duration wait);

// One try, in the pairing turn: a device found in the keychain is first told apart from the live pairing's;
// its token is read from its item when this process does not hold it (waiting until `read_by` at most, and
// the keychain's own limit); its revoke is sent (and then waited for whatever `read_by` says) and its
// outcome applied. `whatever_due`: the pairing's and the quit's, which do not wait for due times. True when
// the backend failed it (the network, a 5xx or a 429). Without the lock.
bool try_give_back(core::Guarded<WorkerState>& state, std::string_view fingerprint, bool whatever_due,
                   core::MonoTime read_by, const std::stop_token& stop);

// When the give-back may be tried next: its own due time, and for a revoke the backend's. Lock held.
core::MonoTime try_due(const GiveBacks& give_backs, const GiveBack& entry);

// Waits until `done` holds of the state (looked at in read sections), the give-backs' progress raised in
// between, until `deadline` passes on `clock` or `stop`. Locked: the state stayed locked by others past the
// deadline.
enum class Waited { Done, TimedOut, Locked };
Waited wait_for(core::Guarded<WorkerState>& state, const core::Clock& clock, core::MonoTime deadline,
                const std::stop_token& stop, const std::function<bool(const WorkerState&)>& done);

}  // namespace ombrel::worker::give_back_parts
