// Giving devices back. Every device this computer registered and lets go of (an unpair, a pairing that
// failed or was stopped once the backend had registered it, a device a kept pairing replaces) is revoked on
// the backend through one owed give-back, which holds until the backend confirms the revoke or answers that
// the token is no longer valid. A device registered and forgotten could only be removed from the account,
// and blocks an account that takes one worker.
//
// While owed, a give-back is written down in the data directory (kGiveBackFile: the device and account ids
// and a fingerprint of the token, never the token) and its token is kept in a keychain item of its own,
// "give-back-<fingerprint>", never in "device-token", which holds only the live pairing's token. The token
// is used for nothing but its revoke, and its item goes the moment the revoke is confirmed.
//
// The give-back task revokes what is owed at start and while the program runs, once at a time, backing off
// after a failure (the network, a 5xx, a 429 or any other answer); it never blocks the panel, a pairing or
// the shutdown. The shutdown waits, within its bound, only for the tokens this process holds to be kept
// (in their items, or revoked) and for the pairings under way to end.
//
//   owe_give_back(locked, token, ids, why)        every path that lets go of a device; worker-state lock held
//   give_back_kept(locked, fingerprint)            whether a token owed is safe: in its item, or revoked
//   wait_for_give_back_kept(state, fp, deadline)   the same, waited for (an unpair's finish)
//   run_give_backs(state, stop)                    the task
//   PairingUnderWay under_way(state)               a pair command from the moment it is taken
//   wait_for_give_backs(state, clock, deadline)    the shutdown's wait
//   load_give_backs(locked)                        at start: what an earlier run left owed
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/secret_text.hpp"
#include "core/json/json.hpp"
#include "core/runtime/change_signal.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/guarded.hpp"
#include "core/runtime/wake_signal.hpp"

namespace ombrel::worker {

struct WorkerState;

inline constexpr std::string_view kGiveBackFile = "give_back_owed.json";
inline constexpr std::string_view kGiveBackItemPrefix = "give-back-";
// The wait after the first failed revoke; it doubles with each failure in a row, up to the longest.
inline constexpr core::Duration kGiveBackFirstRetry = std::chrono::seconds(15);
inline constexpr core::Duration kGiveBackLongestRetry = std::chrono::minutes(30);

// A device owed back, as written down.
struct OwedDevice {
  std::optional<std::string> device_id;
  std::optional<std::string> account_id;
  // token_fingerprint of its device token.
  std::string token;

  bool operator==(const OwedDevice&) const = default;

  static constexpr auto json_record() {
    return json::record("OwedDevice", json::optional("device_id", &OwedDevice::device_id),
                        json::optional("account_id", &OwedDevice::account_id),
                        json::required("token", &OwedDevice::token));
  }
};

// Where a give-back's token stands in its keychain item, as this process saw it: written (or not), then,
// once revoked, deleted (or not).
enum class ItemStage : std::uint8_t { Unknown, Writing, Kept, NotKept, Deleting, Deleted, NotDeleted };

// One device owed back, as the worker state keeps it.
struct GiveBack {
  OwedDevice device;
  // While this process holds it: from the path that let go of it, or read from its item.
  core::SecretText token;
  // Moved on from the keychain's thread once a write or delete of the item ends.
  std::shared_ptr<std::atomic<ItemStage>> item = std::make_shared<std::atomic<ItemStage>>(ItemStage::Unknown);
  core::MonoTime due{};
  std::uint32_t failures = 0;
  // Confirmed by the backend (or the token no longer valid): only the item's delete is left.
  bool revoked = false;
};

struct GiveBacks {
  std::vector<GiveBack> owed;
  // The fingerprints of the tokens this run has given back: never owed again, and safe to delete.
  std::vector<std::string> given_back;
  // Pair commands from the moment they are taken until they end (PairingUnderWay).
  std::size_t pairings_under_way = 0;
  // Raised by every step of a give-back and when a pairing under way ends: the waits for them wait on it.
  std::shared_ptr<core::ChangeSignal> progress = std::make_shared<core::ChangeSignal>();
  // Given when something is owed anew: the task looks at once.
  std::shared_ptr<core::WakeSignal> wake = std::make_shared<core::WakeSignal>();
};

// The ids of the device a token belongs to, when known.
struct DeviceIds {
  std::optional<std::string> device_id;
  std::optional<std::string> account_id;
};

// "give-back-<fingerprint>".
std::string give_back_item(std::string_view fingerprint);
// Its device id, or "with token <fingerprint>", for the log.
std::string describe_device(const OwedDevice& device);
// Safe: its token kept in its item (as this process saw), or revoked.
bool give_back_kept(const GiveBack& entry);
// kGiveBackFile written whole from what is owed (removed when nothing is); a failure logs "could not
// persist give_back_owed.json: {}" and leaves the give-backs in memory. Lock held.
void save_give_backs(const WorkerState& locked);

// Owes the device of `token` back, logging "giving back device {}: {}" with `why`: written down (a failure
// to write logs "could not persist give_back_owed.json: {}" and the give-back goes on in memory), its item
// written in the background, the task woken. A token already owed is owed once: its item is written again
// when this process has not seen it kept. Worker-state lock held; nothing waits on the keychain.
void owe_give_back(WorkerState& locked, core::SecretText token, DeviceIds ids, std::string_view why);

// Whether the token of this fingerprint is safe: owed and kept in its item, or given back. Lock held.
bool give_back_kept(const WorkerState& locked, std::string_view fingerprint);
// Whether it is owed. Lock held.
bool give_back_owed(const WorkerState& locked, std::string_view fingerprint);
// Whether it is owed or this run gave it back: a token never the worker's to use. Lock held.
bool token_given_back(const WorkerState& locked, std::string_view fingerprint);
// Writes the item of a give-back again when this process holds its token and has not seen it kept (a keyring
// that refused it before). False when this process does not hold it. Lock held.
bool keep_given_back_token(WorkerState& locked, std::string_view fingerprint);
// The fingerprints of the tokens that are safe. Lock held.
std::vector<std::string> kept_give_backs(const WorkerState& locked);

// Waits until the write of its item has ended (or it is revoked), or the deadline passes on the state's
// clock: whether give_back_kept holds then. Without the lock.
bool wait_for_give_back_kept(core::Guarded<WorkerState>& state, std::string_view fingerprint,
                             core::MonoTime deadline);

// At start, before any task: the give-backs an earlier run left owed, each due at once. A damaged file is
// kept aside (its items stay in the keychain, unowed).
void load_give_backs(WorkerState& locked);

// The give-back task: revokes each give-back that is due, one at a time, reading its token from its item
// when this process does not hold it; an item that does not hold it (its write never landed) ends the
// give-back with a warning, since nothing here can revoke that device any more. Confirmed ("the backend
// confirmed giving back device {}"), or answered that the token is no longer valid: the item is deleted in
// the background and the give-back ends once it is gone. Any other outcome: tried again after
// kGiveBackFirstRetry, doubling up to kGiveBackLongestRetry, and so is a delete that failed. Waits for the
// next due time or a new give-back; ends at `stop`.
void run_give_backs(core::Guarded<WorkerState>& state, const std::stop_token& stop);

// A pair command, counted from the moment it is taken to its end, so a shutdown sees it before it may
// register a device.
class [[nodiscard]] PairingUnderWay {
 public:
  explicit PairingUnderWay(core::Guarded<WorkerState>& state);
  PairingUnderWay(const PairingUnderWay&) = delete;
  PairingUnderWay& operator=(const PairingUnderWay&) = delete;
  ~PairingUnderWay();

 private:
  core::Guarded<WorkerState>& state_;
};

// The shutdown's wait: until no pair command is under way and every token this process holds to give back
// is kept (in its item, or revoked), or `deadline` passes on `clock`. A worker-state lock held elsewhere is
// waited for only until then too. Past the deadline it logs what is left (a pairing under way; each token
// the keychain did not take: its device stays on the account unless the write still lands) and gives false.
// Without the lock.
bool wait_for_give_backs(core::Guarded<WorkerState>& state, const core::Clock& clock,
                         core::MonoTime deadline);

}  // namespace ombrel::worker
