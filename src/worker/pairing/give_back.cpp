// What every path that lets go of a device or takes one back calls (give_back.hpp), and the waits on it.
#include "worker/pairing/give_back.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/log/log.hpp"
#include "worker/pairing/give_back_parts.hpp"
#include "worker/pairing/unpair_record.hpp"

namespace ombrel::worker {

using give_back_parts::find;
using Stage = GiveBack::Stage;

namespace give_back_parts {

// `device.token` holds the token's fingerprint, not the token. The pointer aims into `devices`, so
// don't use it after an entry is added or erased.
GiveBack* find(GiveBacks& give_backs, std::string_view fingerprint) {
  const auto found = std::ranges::find_if(
      give_backs.devices, [&](const GiveBack& entry) { return entry.device.token == fingerprint; });
  return found == give_backs.devices.end() ? nullptr : &*found;
}

const GiveBack* find(const GiveBacks& give_backs, std::string_view fingerprint) {
  // The cast is sound because the other overload changes nothing, and its result is const again
  // here.
  return find(const_cast<GiveBacks&>(give_backs), fingerprint);
}

std::shared_ptr<keychain::Keychain> keychain_of(const WorkerState& state) {
  return state.api.services ? state.api.services->keychain : nullptr;
}

std::string describe_device(const OwedDevice& device) {
  if (device.device_id) return *device.device_id;
  return fmt::format("with token {}", device.token);
}

// Needs `entry.token` set when the entry is held only here. With no keychain nothing is written,
// and the entry stays as it was.
void keep_token(const WorkerState& locked, GiveBack& entry) {
  const auto keychain = keychain_of(locked);
  // Kept already, or a write is out: that write says how it went.
  if (!keychain || !entry.held_only_here() || (entry.write && entry.write->running())) return;
  auto write = std::make_shared<KeychainChanges>(1);
  // Set before the write begins, since the callback may run at once on this thread. The callback
  // shares the object and carries its own copy of the description, so it needs neither the lock
  // nor the entry.
  entry.write = write;
  keychain->set_in_background(
      keychain->service(), give_back_item(entry.device.token), *entry.token,
      [write, progress = locked.give_backs.progress, device = describe_device(entry.device)](bool written) {
        if (!written) {
          log::warn(log::target::kWorker,
                    "the keychain did not keep the token of device {} for its give-back", device);
        }
        // The outcome is stored before the signal, so a wait woken by it finds the write ended.
        write->finish(written);
        progress->raise();
      });
}

void warn_not_in_keychain(const OwedDevice& device) {
  log::warn(
      log::target::kWorker,
      "the token of device {} is not in the keychain; it can't be given back from here and stays on the "
      "account until it is removed there",
      describe_device(device));
}

// `fingerprint` must not view the erased entry's own token, which is still compared against while
// entries move. The record is saved after the erase, so it no longer names the device.
void forget(WorkerState& locked, std::string_view fingerprint) {
  if (const auto keychain = keychain_of(locked))
    keychain->delete_in_background(keychain->service(), give_back_item(fingerprint), [](bool) {});
  std::erase_if(locked.give_backs.devices, [&](const GiveBack& e) { return e.device.token == fingerprint; });
  save_give_back_record(locked);
}

Waited wait_for(core::Guarded<WorkerState>& state, const core::Clock& clock, core::MonoTime deadline,
                const std::stop_token& stop, const std::function<bool(const WorkerState&)>& done) {
  std::shared_ptr<core::ChangeSignal> progress;
  while (true) {
    core::ChangeSignal::Generation seen = 0;
    {
      const auto view = state.try_read_until(clock, deadline);
      if (!view) return Waited::Locked;
      progress = (*view)->give_backs.progress;
      // Read before `done` looks: a change raised between that look and the wait below makes the
      // generation differ from `seen`, so the wait ends at once and no change is missed. The view
      // is released first, so that others can make the change.
      seen = progress->generation();
      if (done(**view)) return Waited::Done;
    }
    // The deadline or a stop ends the wait with one last look, so a change that came just then
    // still counts as Done. A stop otherwise gives TimedOut as well.
    if (progress->wait_until(clock, deadline, seen, stop) != core::ChangeSignal::Wake::Changed) {
      const auto view = state.try_read_until(clock, deadline);
      if (!view) return Waited::Locked;
      return done(**view) ? Waited::Done : Waited::TimedOut;
    }
  }
}

}  // namespace give_back_parts

std::string give_back_item(std::string_view fingerprint) {
  return std::string(kGiveBackItemPrefix) + std::string(fingerprint);
}

void owe_give_back(WorkerState& locked, core::SecretText token, DeviceIds ids, std::string_view why,
                   bool in_device_token) {
  if (!token) return;
  // Worked out first, because `token` may be moved into the entry below.
  const std::string fingerprint = token_fingerprint(*token);
  GiveBacks& give_backs = locked.give_backs;
  GiveBack* entry = find(give_backs, fingerprint);
  if (entry != nullptr && (entry->stage == Stage::Ended || entry->stage == Stage::Gone)) {
    // Given back already: only where the token still sits is left, and its deletes begin anew with it.
    if (!in_device_token || entry->in_device_token) return;
    entry->in_device_token = true;
    entry->stage = Stage::Ended;
    // The task's step_end begins new deletes when `deletes` is empty and `due` has come. A Gone
    // entry whose token turns up in "device-token" thus goes back to Ended and has two deletes
    // begun, its item's and that one's; callbacks of an older set report to their own object.
    entry->deletes.reset();
    entry->due = locked.clock->now();
  } else {
    // A Found entry counts as new: it was seen in the keychain but not yet told apart from the
    // live pairing's. One owed already, or being revoked, keeps its stage and due time, so owing
    // it again neither cuts its retry wait short nor logs twice.
    const bool newly = entry == nullptr || entry->stage == Stage::Found;
    if (entry == nullptr) {
      entry = &give_backs.devices.emplace_back();
      entry->device.token = fingerprint;
    }
    if (!entry->device.device_id) entry->device.device_id = std::move(ids.device_id);
    if (!entry->device.account_id) entry->device.account_id = std::move(ids.account_id);
    if (newly) {
      entry->stage = Stage::Owed;
      entry->due = locked.clock->now();
      log::info(log::target::kWorker, "giving back device {}: {}",
                give_back_parts::describe_device(entry->device), why);
    }
    if (!entry->token) entry->token = std::move(token);
    entry->in_device_token = entry->in_device_token || in_device_token;
    give_back_parts::keep_token(locked, *entry);
  }
  save_give_back_record(locked);
  // `wake` stirs the task that sends the revokes; `progress` stirs the waits in wait_for.
  give_backs.wake->notify();
  give_backs.progress->raise();
}

void take_back(WorkerState& locked, const core::SecretText& token) {
  if (!token) return;
  const std::string fingerprint = token_fingerprint(*token);
  GiveBacks& give_backs = locked.give_backs;
  GiveBack* entry = find(give_backs, fingerprint);
  if (entry == nullptr) return;
  // A Gone entry is dropped too, without the log line. Left in place, it would make let_go refuse
  // the live token, and a later owe_give_back would take it for revoked already.
  if (entry->stage != Stage::Gone) {
    log::info(log::target::kWorker, "device {} is paired again: it is no longer given back",
              give_back_parts::describe_device(entry->device));
  }
  // Its item goes once: one left behind is found by the next start beside "device-token", and goes then.
  give_back_parts::forget(locked, fingerprint);
  give_backs.progress->raise();
}

bool let_go(const WorkerState& locked, std::string_view fingerprint) {
  const GiveBack* entry = find(locked.give_backs, fingerprint);
  // Found doesn't count, since that token may be the live pairing's. Gone does, so a token revoked
  // in this run stays refused.
  return entry != nullptr && entry->stage != Stage::Found;
}

std::vector<std::string> deletable_tokens(const WorkerState& locked) {
  std::vector<std::string> fingerprints;
  for (const GiveBack& entry : locked.give_backs.devices) {
    // An owed token not yet kept is left out: the copy about to be deleted may be the last one to
    // survive this process.
    if (entry.stage != Stage::Found && entry.kept()) fingerprints.push_back(entry.device.token);
  }
  return fingerprints;
}

bool wait_until_kept(core::Guarded<WorkerState>& state, std::string_view fingerprint,
                     core::MonoTime deadline) {
  const core::Clock* clock = nullptr;
  {
    // Released before wait_for, which takes the state's read lock itself.
    auto guard = state.lock();
    GiveBack* entry = find(guard->give_backs, fingerprint);
    if (entry == nullptr || !entry->held_only_here()) return true;
    // A keyring that refused the item before is asked once more.
    give_back_parts::keep_token(*guard, *entry);
    clock = guard->clock;
  }
  bool safe = false;
  // Safe, or the write ended without keeping it.
  (void)give_back_parts::wait_for(state, *clock, deadline, {}, [&](const WorkerState& s) {
    const GiveBack* entry = find(s.give_backs, fingerprint);
    safe = entry == nullptr || !entry->held_only_here();
    return safe || !entry->write || !entry->write->running();
  });
  return safe;
}

}  // namespace ombrel::worker
