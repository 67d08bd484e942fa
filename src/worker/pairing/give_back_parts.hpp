// What the give-back's own files share (give_back.cpp, give_back_record.cpp, give_back_task.cpp); the rest of
// the worker uses give_back.hpp.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "core/crypto/secret_text.hpp"
#include "core/runtime/guarded.hpp"
#include "keychain/keychain.hpp"
#include "worker/state/give_backs.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker::give_back_parts {

// The owed give-back of this fingerprint, or none.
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

// A revoke to send, copied out of the state.
struct Revoke {
  OwedDevice device;
  core::SecretText token;
  api::ApiClient client;
  std::shared_ptr<keychain::Keychain> keychain;
};

// Takes the revoke of the give-back of this fingerprint when it may go now (owed, not ended, not out
// already), marking it out. Lock held.
std::optional<Revoke> take_revoke(WorkerState& locked, GiveBack& entry);

// Sends it (reading its token from its item first when this process does not hold it) and applies the
// outcome: ended, backed off, or left as it was when `stop` ended it. Without the lock.
void send_revoke(core::Guarded<WorkerState>& state, Revoke revoke, const std::stop_token& stop);

}  // namespace ombrel::worker::give_back_parts
