// What the worker state keeps of the devices it gives back to the account (worker/pairing/give_back.hpp
// gives them back). Values only: the routines that change them live with the give-back.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto/secret_text.hpp"
#include "core/json/json.hpp"
#include "core/runtime/change_signal.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/wake_signal.hpp"
#include "keychain/keychain.hpp"

namespace ombrel::worker {

// A device owed back, as written down: never its token.
struct OwedDevice {
  std::optional<std::string> device_id;
  std::optional<std::string> account_id;
  // token_fingerprint of its device token: its keychain item is "give-back-<token>".
  std::string token;
  // Nothing is left to revoke: only its item's delete is left.
  bool ended = false;

  bool operator==(const OwedDevice&) const = default;

  static constexpr auto json_record() {
    return json::record("OwedDevice", json::optional("device_id", &OwedDevice::device_id),
                        json::optional("account_id", &OwedDevice::account_id),
                        json::required("token", &OwedDevice::token),
                        json::defaulted("ended", &OwedDevice::ended));
  }
};

// Keychain changes run in the background (a write, or the deletes at the end): the keychain's threads tell
// how each went, and that is all they touch.
class KeychainChanges {
 public:
  explicit KeychainChanges(int count) : left_(count) {}
  void finish(bool succeeded) {
    if (!succeeded) failed_.store(true);
    left_.fetch_sub(1);
  }
  bool running() const { return left_.load() > 0; }
  bool succeeded() const { return !running() && !failed_.load(); }

 private:
  std::atomic<int> left_;
  std::atomic<bool> failed_{false};
};

// One device given back. Changed only under the worker-state lock.
struct GiveBack {
  enum class Stage : std::uint8_t {
    // An item the keychain's search found that nothing here names: owed, unless "device-token" holds its
    // token, which makes it the live pairing's (then only its item goes).
    Found,
    // To be revoked, at `due` and once the backend's wait is over.
    Owed,
    // A revoke of it is out.
    Revoking,
    // The backend confirmed it or no longer knew the token: its item goes, and "device-token" where the
    // token also sat.
    Ended,
    // All done. Remembered for the run, so the token is never used or owed again.
    Gone,
  };

  OwedDevice device;
  Stage stage = Stage::Owed;
  // While this process holds it: from the path that let go of it, or read from its item.
  core::SecretText token;
  // Its item is known to hold the token: read from it, or found by the keychain's search.
  bool in_item = false;
  // "device-token" holds the token too: deleted there as well once it has ended.
  bool in_device_token = false;
  // The last write of its item; once ended, its deletes (none: not begun, or to begin anew).
  std::shared_ptr<const KeychainChanges> write;
  std::shared_ptr<const KeychainChanges> deletes;
  core::MonoTime due{};
  // Its own failures in a row: an answer refusing it, a keychain that could not read or delete it.
  std::uint32_t failures = 0;

  // Still to be revoked.
  bool open() const { return stage == Stage::Owed || stage == Stage::Revoking; }
  // Safe from a quit: in its item, or revoked.
  bool kept() const { return stage >= Stage::Ended || in_item || (write && write->succeeded()); }
  // Its token would be lost with this process.
  bool held_only_here() const { return token && !kept(); }
  // Known only from give_back_owed.json: neither held here nor seen in the keychain.
  bool only_recorded() const { return stage == Stage::Owed && !token && !in_item; }
};

// The wait toward the backend after it failed a revoke (the network, a 5xx or a 429): no revoke goes before
// `due`, which lies as far ahead as the backend has been failing so far (but of a token held only here).
struct BackendWait {
  std::optional<core::MonoTime> failing_since;
  core::MonoTime due{};
  // The last failure got no answer at all: an answer of the backend to any other request ends the wait.
  bool unanswered = false;
  std::uint64_t answers_seen = 0;
};

// The keychain's search of the give-back items, answered on the keychain's thread.
class ItemSearch {
 public:
  void answer(keychain::Keychain::SearchAnswer found) {
    const std::scoped_lock lock(mutex_);
    answer_ = std::move(found);
  }
  bool answered() const {
    const std::scoped_lock lock(mutex_);
    return answer_.has_value();
  }
  std::optional<keychain::Keychain::SearchAnswer> take() {
    const std::scoped_lock lock(mutex_);
    return std::exchange(answer_, std::nullopt);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<keychain::Keychain::SearchAnswer> answer_;
};

struct GiveBacks {
  std::vector<GiveBack> devices;
  BackendWait backend;
  // The keychain's give-back items were listed: until then, a device known only from the record is looked
  // for in its own item. A search out is let finish however long it takes.
  bool listed = false;
  std::shared_ptr<ItemSearch> search;
  core::MonoTime search_due{};
  std::uint32_t search_failures = 0;
  // The tokens it names as still owed, as last written or read: an ended give-back whose item went while
  // the record still named it would read at the next start as a device left on the account.
  std::vector<std::string> recorded_open;
  // Raised by every step of a give-back: the waits for them wait on it.
  std::shared_ptr<core::ChangeSignal> progress = std::make_shared<core::ChangeSignal>();
  // The give-back task's wake-up: something owed anew, a keychain change ended, a try by someone else.
  std::shared_ptr<core::WakeSignal> wake = std::make_shared<core::WakeSignal>();

  // Nothing left to do: every device is gone.
  bool settled() const {
    return std::ranges::all_of(devices,
                               [](const GiveBack& entry) { return entry.stage == GiveBack::Stage::Gone; });
  }
};

}  // namespace ombrel::worker
