// Unpairing: takes this computer off the account and brings the worker back to the pairing screen. The
// person asks for it in the panel, or the token re-check unpairs after a second rejection of the device
// token. This computer's settings, the résumé kit, notices and today's rows stay; what the account's
// settings set goes back to its default.
//
//   auto turn = PairingTurn::take(state);              // waits for a pairing under way
//   auto ending = unpair(*guard, by_person, forget, std::move(turn));   // worker-state lock held: written
//                                                      // down, then everything but the keychain
//   ...release the lock...
//   auto left = std::move(ending).finish({state, &passwords});   // the keychain deletes, the closing line
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "keychain/keychain.hpp"
#include "worker/pairing/owed_unpair.hpp"
#include "worker/pairing/pairing_turn.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

inline constexpr std::string_view kPairingLostTitle = "Pairing lost";
inline constexpr std::string_view kPairingLostDetail =
    "Your computer lost its pairing. Reconnect from your phone to keep applying.";

// An unpair that could not be written down, told by what the keyring kept: the pairing, the job-site
// passwords the person asked to forget, or both.
inline constexpr std::string_view kUnpairUnfinishedTitle = "Unpairing may not last";
inline constexpr std::string_view kUnpairUnfinishedDetail =
    "Your keyring kept this computer's pairing, and the unpair could not be saved to disk. If this computer "
    "shows as paired after the worker starts again, unpair it again.";
inline constexpr std::string_view kUnpairUnfinishedBothDetail =
    "Your keyring kept this computer's pairing and some of your job site passwords, and the unpair could not "
    "be saved to disk. If this computer shows as paired after the worker starts again, unpair it again with "
    "the passwords forgotten.";
inline constexpr std::string_view kPasswordsKeptTitle = "Passwords not forgotten";
inline constexpr std::string_view kPasswordsKeptDetail =
    "Your keyring kept some of your job site passwords, and the unpair could not be saved to disk to forget "
    "them later. Remove them in your keyring, or pair this computer and unpair it again with the passwords "
    "forgotten.";

// What is left of an unpair once the worker-state lock is released: deleting "device-token",
// "user-session" and "lockbox-key", and the job-site passwords when asked, all within one keychain wait (so
// never under the lock), then the closing line: "device unpaired: keychain cleared, {} held browser(s)
// abandoned" once the keychain confirmed it all, else a warning naming what is left, which stays owed. An
// unpair that could not be written down (a full disk) is written again before the keychain step; when that
// fails too and the keychain keeps something, nothing finishes it later: the warning says what (the pairing,
// the passwords or both), and so does an "unpair_unfinished" notice. It holds the pairing turn until the
// finish ends, taking it first if the unpair could not.
class [[nodiscard]] UnpairEnding {
 public:
  UnpairEnding(TakenUnpair taken, std::size_t abandoned, std::optional<PairingTurn> turn)
      : taken_(std::move(taken)), abandoned_(abandoned), turn_(std::move(turn)) {}

  // What the keychain still holds. Call it without the worker-state lock.
  UnpairLeft finish(const UnpairEnv& env) &&;

 private:
  std::optional<TakenUnpair> taken_;
  std::size_t abandoned_;
  std::optional<PairingTurn> turn_;
};

// With the worker-state lock held by the caller: first writes the unpair down (with the wish to forget the
// job-site passwords), so that from here on this computer is unpaired whatever happens next; then forgets
// this computer's secrets in memory, drops the work that belonged to the pairing and the account's settings
// (forget_account_settings), hands every held browser to the hold runner to be abandoned, owes the device
// back (give_back.hpp) and takes on the keychain deletes, which the caller finishes after releasing the lock.
// `turn` is the pairing turn the caller took; without one, the turn is tried (never waited for, the lock
// being held). Pushes nothing.
[[nodiscard]] UnpairEnding unpair(WorkerState& state, bool by_person, bool forget_passwords = false,
                                  std::optional<PairingTurn> turn = std::nullopt);

}  // namespace ombrel::worker
