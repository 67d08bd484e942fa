// Unpairing: takes this computer off the account and brings the worker back to the pairing screen. The
// person asks for it in the panel, or the token re-check unpairs after a second rejection of the device
// token. This computer's settings, the résumé kit, notices and today's rows stay; what the account's
// settings set goes back to its default.
//
//   auto ending = unpair(*guard, by_person, forget);   // worker-state lock held: written down, then
//                                                      // everything but the keychain
//   ...release the lock...
//   std::move(ending).finish({state, &passwords});     // the keychain deletes, then the closing line
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "keychain/keychain.hpp"
#include "worker/pairing/owed_unpair.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

inline constexpr std::string_view kPairingLostTitle = "Pairing lost";
inline constexpr std::string_view kPairingLostDetail =
    "Your computer lost its pairing. Reconnect from your phone to keep applying.";

inline constexpr std::string_view kUnpairUnfinishedTitle = "Unpairing may not last";
inline constexpr std::string_view kUnpairUnfinishedDetail =
    "Your keyring kept this computer's pairing, and the unpair could not be saved to disk. If this computer "
    "shows as paired after the worker starts again, unpair it again.";

// What is left of an unpair once the worker-state lock is released: deleting "device-token",
// "user-session" and "lockbox-key", and the job-site passwords when asked, all within one keychain wait (so
// never under the lock), then the closing line: "device unpaired: keychain cleared, {} held browser(s)
// abandoned" once the keychain confirmed it all, else a warning naming what is left, which stays owed. An
// unpair that could not be written down (a full disk) is written again before the keychain step; when that
// fails too and the keychain keeps something, nothing finishes it later: the warning says so, and so does an
// "unpair_unfinished" notice.
class [[nodiscard]] UnpairEnding {
 public:
  UnpairEnding(TakenUnpair taken, std::size_t abandoned) : taken_(std::move(taken)), abandoned_(abandoned) {}

  // Call it without the worker-state lock.
  void finish(const UnpairEnv& env) &&;

 private:
  std::optional<TakenUnpair> taken_;
  std::size_t abandoned_;
};

// With the worker-state lock held by the caller: first writes the unpair down (with the wish to forget the
// job-site passwords), so that from here on this computer is unpaired whatever happens next; then forgets
// this computer's secrets in memory, drops the work that belonged to the pairing and the account's settings
// (forget_account_settings), hands every held browser to the hold runner to be abandoned, starts the
// best-effort revoke with the old token and takes on the keychain deletes, which the caller finishes after
// releasing the lock. Pushes nothing.
[[nodiscard]] UnpairEnding unpair(WorkerState& state, bool by_person, bool forget_passwords = false);

}  // namespace ombrel::worker
