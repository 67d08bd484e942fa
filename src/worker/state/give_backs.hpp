// What the worker state keeps of the devices it owes back to the account (worker/pairing/give_back.hpp
// gives them back). Values only: the routines that change them live with the give-back.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto/secret_text.hpp"
#include "core/json/json.hpp"
#include "core/runtime/change_signal.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/wake_signal.hpp"

namespace ombrel::worker {

// A device owed back, as written down: never its token.
struct OwedDevice {
  std::optional<std::string> device_id;
  std::optional<std::string> account_id;
  // token_fingerprint of its device token: its keychain item is "give-back-<token>".
  std::string token;
  // Nothing is left to revoke (the backend confirmed it or no longer knew the token, or a pairing took the
  // token back live): only its item's delete is left.
  bool ended = false;

  bool operator==(const OwedDevice&) const = default;

  static constexpr auto json_record() {
    return json::record("OwedDevice", json::optional("device_id", &OwedDevice::device_id),
                        json::optional("account_id", &OwedDevice::account_id),
                        json::required("token", &OwedDevice::token),
                        json::defaulted("ended", &OwedDevice::ended));
  }
};

// One write or delete of a give-back's keychain item, run in the background: the keychain's thread tells its
// outcome once, and that is all it touches.
class ItemChangeOutcome {
 public:
  void finish(bool succeeded) { outcome_.store(succeeded ? Outcome::Succeeded : Outcome::Failed); }
  bool running() const { return outcome_.load() == Outcome::Running; }
  bool succeeded() const { return outcome_.load() == Outcome::Succeeded; }

 private:
  enum class Outcome : std::uint8_t { Running, Succeeded, Failed };
  std::atomic<Outcome> outcome_{Outcome::Running};
};

// One device owed back. Changed only under the worker-state lock.
struct GiveBack {
  OwedDevice device;
  // While this process holds it: from the path that let go of it, or read from its item.
  core::SecretText token;
  // The last write of its item and, once ended, the last delete of it.
  std::shared_ptr<const ItemChangeOutcome> write;
  std::shared_ptr<const ItemChangeOutcome> erase;
  // Its item is known to hold the token: read back from it, or found by the keychain's search.
  bool in_item = false;
  // Known only from give_back_owed.json so far: neither held here nor seen in the keychain.
  bool only_recorded = false;
  // Its token also sits in "device-token", where a start or an unpair found it: deleted there once revoked.
  bool in_device_token = false;
  // A revoke of it is out.
  bool sending = false;
  core::MonoTime due{};
  core::MonoTime tried_at{};
  // Its own failures in a row (an answer refusing it, a keychain that could not read it).
  std::uint32_t failures = 0;
  // The last pairing's ask (GiveBacks::rush_asked) it was tried for.
  std::uint64_t rushed = 0;

  // Safe from a quit: in its item, or given back.
  bool kept() const { return device.ended || in_item || (write && write->succeeded()); }
  // Its token would be lost with this process.
  bool held_only_here() const { return token && !kept(); }
};

struct GiveBacks {
  std::vector<GiveBack> owed;
  // The fingerprints of the tokens this run has revoked: owed again only once a pairing used one anew.
  std::vector<std::string> revoked;
  // One back-off toward the backend: after a failure of the network, a 5xx or a 429 no revoke goes before
  // `backend_due` (nor one of a token held only here before `backend_due_held`); an answer of the backend to
  // any request of this process brings it forward.
  core::MonoTime backend_due{};
  core::MonoTime backend_due_held{};
  std::uint32_t backend_failures = 0;
  // The backend's answers seen so far (api::ApiServices::backend_answered).
  std::uint64_t answers_seen = 0;
  // The keychain's give-back items were listed: until then, a device known only from the record is looked
  // for in its own item.
  bool searched = false;
  core::MonoTime search_due{};
  std::uint32_t search_failures = 0;
  // give_back_owed.json is behind what is owed (its last write failed): it is written again at the next
  // change.
  bool record_behind = false;
  // The tokens it names as still owed, as last written or read: an ended give-back whose item goes while the
  // record still names it would read at the next start as a device left on the account.
  std::vector<std::string> recorded_open;
  // Pairings' asks to try every owed device now (before their register), and the last ask the task has
  // answered.
  std::uint64_t rush_asked = 0;
  std::uint64_t rush_done = 0;
  // The give-back task runs: nobody waits for asks that no task answers.
  bool task_running = false;
  // Raised by every step of a give-back: the waits for them wait on it.
  std::shared_ptr<core::ChangeSignal> progress = std::make_shared<core::ChangeSignal>();
  // The give-back task's wake-up: something is owed anew, an item's change ended, the backend answered.
  std::shared_ptr<core::WakeSignal> wake = std::make_shared<core::WakeSignal>();
};

}  // namespace ombrel::worker
