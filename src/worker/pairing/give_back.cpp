#include "worker/pairing/give_back.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/log/log.hpp"
#include "worker/pairing/give_back_parts.hpp"
#include "worker/pairing/unpair_record.hpp"

namespace ombrel::worker {

using give_back_parts::find;

namespace {

bool revoked_by_this_run(const GiveBacks& give_backs, std::string_view fingerprint) {
  return std::ranges::find(give_backs.revoked, fingerprint) != give_backs.revoked.end();
}

}  // namespace

namespace give_back_parts {

GiveBack* find(GiveBacks& give_backs, std::string_view fingerprint) {
  const auto found = std::ranges::find_if(
      give_backs.owed, [&](const GiveBack& entry) { return entry.device.token == fingerprint; });
  return found == give_backs.owed.end() ? nullptr : &*found;
}

const GiveBack* find(const GiveBacks& give_backs, std::string_view fingerprint) {
  return find(const_cast<GiveBacks&>(give_backs), fingerprint);
}

std::shared_ptr<keychain::Keychain> keychain_of(const WorkerState& state) {
  return state.api.services ? state.api.services->keychain : nullptr;
}

std::string describe_device(const OwedDevice& device) {
  if (device.device_id) return *device.device_id;
  return fmt::format("with token {}", device.token);
}

void keep_token(const WorkerState& locked, GiveBack& entry) {
  const auto keychain = keychain_of(locked);
  // Kept already, or a write is out: that write says how it went.
  if (!keychain || !entry.held_only_here() || (entry.write && entry.write->running())) return;
  auto write = std::make_shared<ItemChangeOutcome>();
  entry.write = write;
  keychain->set_in_background(
      keychain->service(), give_back_item(entry.device.token), *entry.token,
      [write, give_backs = std::pair(locked.give_backs.progress, locked.give_backs.wake),
       device = describe_device(entry.device)](bool written) {
        if (!written) {
          log::warn(log::target::kWorker,
                    "the keychain did not keep the token of device {} for its give-back", device);
        }
        write->finish(written);
        give_backs.first->raise();
        give_backs.second->notify();
      });
}

}  // namespace give_back_parts

std::string give_back_item(std::string_view fingerprint) {
  return std::string(kGiveBackItemPrefix) + std::string(fingerprint);
}

void owe_give_back(WorkerState& locked, core::SecretText token, DeviceIds ids, std::string_view why,
                   bool in_device_token) {
  if (!token) return;
  const std::string fingerprint = token_fingerprint(*token);
  GiveBacks& give_backs = locked.give_backs;
  if (revoked_by_this_run(give_backs, fingerprint)) return;
  GiveBack* entry = find(give_backs, fingerprint);
  if (entry != nullptr && !entry->device.ended) {
    if (!entry->device.device_id) entry->device.device_id = std::move(ids.device_id);
    if (!entry->device.account_id) entry->device.account_id = std::move(ids.account_id);
    entry->only_recorded = false;
    if (!entry->token) entry->token = std::move(token);
    give_back_parts::keep_token(locked, *entry);
  } else {
    if (entry == nullptr) {
      give_backs.owed.emplace_back();
      entry = &give_backs.owed.back();
    }
    // A token taken back live and now let go again is owed anew, its item written after its delete.
    *entry = GiveBack{};
    entry->device = {std::move(ids.device_id), std::move(ids.account_id), fingerprint, false};
    entry->token = std::move(token);
    entry->due = locked.clock->now();
    log::info(log::target::kWorker, "giving back device {}: {}",
              give_back_parts::describe_device(entry->device), why);
    give_back_parts::keep_token(locked, *entry);
  }
  entry->in_device_token = entry->in_device_token || in_device_token;
  save_give_back_record(locked);
  give_backs.wake->notify();
  give_backs.progress->raise();
}

void take_back(WorkerState& locked, const core::SecretText& token) {
  if (!token) return;
  const std::string fingerprint = token_fingerprint(*token);
  GiveBacks& give_backs = locked.give_backs;
  std::erase(give_backs.revoked, fingerprint);
  GiveBack* entry = find(give_backs, fingerprint);
  if (entry == nullptr || entry->device.ended) return;
  log::info(log::target::kWorker, "device {} is paired again: it is no longer given back",
            give_back_parts::describe_device(entry->device));
  // A revoke out now is dropped when it answers; the item goes at the task's next look.
  entry->device.ended = true;
  entry->token.reset();
  entry->failures = 0;
  entry->due = locked.clock->now();
  save_give_back_record(locked);
  give_backs.wake->notify();
  give_backs.progress->raise();
}

bool let_go(const WorkerState& locked, std::string_view fingerprint) {
  const GiveBack* entry = find(locked.give_backs, fingerprint);
  return (entry != nullptr && !entry->device.ended) || revoked_by_this_run(locked.give_backs, fingerprint);
}

std::vector<std::string> deletable_tokens(const WorkerState& locked) {
  std::vector<std::string> fingerprints = locked.give_backs.revoked;
  for (const GiveBack& entry : locked.give_backs.owed) {
    if (!entry.device.ended && entry.kept()) fingerprints.push_back(entry.device.token);
  }
  return fingerprints;
}

bool wait_until_kept(core::Guarded<WorkerState>& state, std::string_view fingerprint,
                     core::MonoTime deadline) {
  std::shared_ptr<core::ChangeSignal> progress;
  const core::Clock* clock = nullptr;
  std::shared_ptr<const ItemChangeOutcome> write;
  {
    auto guard = state.lock();
    GiveBack* entry = find(guard->give_backs, fingerprint);
    if (entry == nullptr || !entry->held_only_here()) return true;
    // A keyring that refused the item before is asked once more.
    give_back_parts::keep_token(*guard, *entry);
    write = entry->write;
    progress = guard->give_backs.progress;
    clock = guard->clock;
  }
  // Safe, or the write ended without keeping it.
  const auto settled = [&](bool& safe) {
    const auto view = state.read();
    const GiveBack* entry = find(view->give_backs, fingerprint);
    safe = entry == nullptr || !entry->held_only_here();
    return safe || !write || !write->running();
  };
  bool safe = false;
  while (true) {
    const auto seen = progress->generation();
    if (settled(safe)) return safe;
    if (progress->wait_until(*clock, deadline, seen) != core::ChangeSignal::Wake::Changed) {
      settled(safe);
      return safe;
    }
  }
}

void give_back_first(core::Guarded<WorkerState>& state, const std::stop_token& stop) {
  std::uint64_t ask = 0;
  std::shared_ptr<core::ChangeSignal> progress;
  const core::Clock* clock = nullptr;
  {
    auto guard = state.lock();
    GiveBacks& give_backs = guard->give_backs;
    const bool owed =
        std::ranges::any_of(give_backs.owed, [](const GiveBack& entry) { return !entry.device.ended; });
    if (!owed || !give_backs.task_running) return;
    ask = ++give_backs.rush_asked;
    give_backs.wake->notify();
    progress = give_backs.progress;
    clock = guard->clock;
  }
  const core::MonoTime deadline = clock->deadline_after(kGiveBackBeforePairing);
  while (true) {
    const auto seen = progress->generation();
    if (state.read()->give_backs.rush_done >= ask) return;
    if (progress->wait_until(*clock, deadline, seen, stop) != core::ChangeSignal::Wake::Changed) {
      log::info(log::target::kWorker, "the devices owed back were not all tried before the pairing");
      return;
    }
  }
}

}  // namespace ombrel::worker
