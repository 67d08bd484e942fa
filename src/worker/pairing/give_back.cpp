#include "worker/pairing/give_back.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/encoding/utf8.hpp"
#include "core/files/files.hpp"
#include "core/log/log.hpp"
#include "keychain/keychain.hpp"
#include "worker/pairing/unpair_record.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {
namespace {

struct GiveBackFile {
  std::vector<OwedDevice> devices;

  static constexpr auto json_record() {
    return json::record("GiveBackFile", json::required("devices", &GiveBackFile::devices));
  }
};

bool sound_file(std::string_view bytes) {
  return core::is_valid_utf8(bytes) && json::read<GiveBackFile>(bytes).has_value();
}

template <typename Owed>
auto* find(Owed& owed, std::string_view fingerprint) {
  const auto found =
      std::ranges::find_if(owed, [&](const GiveBack& entry) { return entry.device.token == fingerprint; });
  return found == owed.end() ? nullptr : &*found;
}

bool given_back_by_this_run(const GiveBacks& give_backs, std::string_view fingerprint) {
  return std::ranges::find(give_backs.given_back, fingerprint) != give_backs.given_back.end();
}

// Its token in its item, in the background: the keychain's thread moves the stage on and raises progress,
// touching nothing else (it may run on the caller's thread, under the worker-state lock).
void keep_token(const WorkerState& state, GiveBack& entry) {
  const auto& keychain = state.api.services ? state.api.services->keychain : nullptr;
  if (!keychain || !entry.token) return;
  entry.item->store(ItemStage::Writing);
  keychain->set_in_background(
      keychain->service(), give_back_item(entry.device.token), *entry.token,
      [item = entry.item, progress = state.give_backs.progress,
       device = describe_device(entry.device)](bool written) {
        if (!written) {
          log::warn(log::target::kWorker,
                    "the keychain did not keep the token of device {} for its give-back", device);
        }
        item->store(written ? ItemStage::Kept : ItemStage::NotKept);
        progress->raise();
      });
}

}  // namespace

bool give_back_kept(const GiveBack& entry) { return entry.revoked || entry.item->load() == ItemStage::Kept; }

std::string give_back_item(std::string_view fingerprint) {
  return std::string(kGiveBackItemPrefix) + std::string(fingerprint);
}

std::string describe_device(const OwedDevice& device) {
  if (device.device_id) return *device.device_id;
  return fmt::format("with token {}", device.token);
}

void save_give_backs(const WorkerState& state) {
  GiveBackFile file;
  for (const GiveBack& entry : state.give_backs.owed) file.devices.push_back(entry.device);
  const std::filesystem::path target = state.data_dir / kGiveBackFile;
  std::expected<void, std::error_code> written;
  if (file.devices.empty()) {
    std::error_code error;
    std::filesystem::remove(target, error);
    if (error) written = std::unexpected(error);
  } else {
    written = core::create_private_dirs(state.data_dir);
    if (written)
      written = core::replace_state_file(target, json::write(file), sound_file, log::target::kConfig);
  }
  if (!written) {
    log::warn(log::target::kConfig, "could not persist {}: {}", kGiveBackFile, written.error().message());
  }
}

void owe_give_back(WorkerState& locked, core::SecretText token, DeviceIds ids, std::string_view why) {
  if (!token) return;
  const std::string fingerprint = token_fingerprint(*token);
  GiveBacks& give_backs = locked.give_backs;
  if (given_back_by_this_run(give_backs, fingerprint)) return;
  if (GiveBack* entry = find(give_backs.owed, fingerprint)) {
    if (entry->revoked) return;
    if (!entry->token) entry->token = std::move(token);
    if (!entry->device.device_id) entry->device.device_id = std::move(ids.device_id);
    if (!entry->device.account_id) entry->device.account_id = std::move(ids.account_id);
    keep_given_back_token(locked, fingerprint);
    give_backs.wake->notify();
    return;
  }
  GiveBack entry;
  entry.device = {std::move(ids.device_id), std::move(ids.account_id), fingerprint};
  entry.token = std::move(token);
  entry.due = locked.clock->now();
  log::info(log::target::kWorker, "giving back device {}: {}", describe_device(entry.device), why);
  give_backs.owed.push_back(std::move(entry));
  save_give_backs(locked);
  keep_token(locked, give_backs.owed.back());
  give_backs.wake->notify();
  give_backs.progress->raise();
}

bool give_back_kept(const WorkerState& locked, std::string_view fingerprint) {
  const GiveBack* entry = find(locked.give_backs.owed, fingerprint);
  return (entry != nullptr && give_back_kept(*entry)) ||
         given_back_by_this_run(locked.give_backs, fingerprint);
}

bool give_back_owed(const WorkerState& locked, std::string_view fingerprint) {
  return find(locked.give_backs.owed, fingerprint) != nullptr;
}

bool token_given_back(const WorkerState& locked, std::string_view fingerprint) {
  return give_back_owed(locked, fingerprint) || given_back_by_this_run(locked.give_backs, fingerprint);
}

bool keep_given_back_token(WorkerState& locked, std::string_view fingerprint) {
  GiveBack* entry = find(locked.give_backs.owed, fingerprint);
  if (entry == nullptr || !entry->token) return false;
  const ItemStage stage = entry->item->load();
  if (!entry->revoked && stage != ItemStage::Kept && stage != ItemStage::Writing) keep_token(locked, *entry);
  locked.give_backs.progress->raise();
  return true;
}

std::vector<std::string> kept_give_backs(const WorkerState& locked) {
  std::vector<std::string> fingerprints = locked.give_backs.given_back;
  for (const GiveBack& entry : locked.give_backs.owed) {
    if (give_back_kept(entry)) fingerprints.push_back(entry.device.token);
  }
  return fingerprints;
}

bool wait_for_give_back_kept(core::Guarded<WorkerState>& state, std::string_view fingerprint,
                             core::MonoTime deadline) {
  std::shared_ptr<core::ChangeSignal> progress;
  const core::Clock* clock = nullptr;
  {
    const auto view = state.read();
    progress = view->give_backs.progress;
    clock = view->clock;
  }
  // Kept, or the write of its item has ended without keeping it.
  const auto settled = [&](bool& kept) {
    const auto view = state.read();
    const GiveBack* entry = find(view->give_backs.owed, fingerprint);
    kept = give_back_kept(*view, fingerprint);
    return kept || entry == nullptr || entry->item->load() != ItemStage::Writing;
  };
  bool kept = false;
  while (true) {
    const auto seen = progress->generation();
    if (settled(kept)) return kept;
    if (progress->wait_until(*clock, deadline, seen) != core::ChangeSignal::Wake::Changed) {
      settled(kept);
      return kept;
    }
  }
}

void load_give_backs(WorkerState& locked) {
  const std::filesystem::path file = locked.data_dir / kGiveBackFile;
  const core::ExistingFile found = core::read_existing(file);
  if (found.missing()) return;
  if (!found.read()) {
    log::warn(log::target::kConfig, "could not read {}: {}", kGiveBackFile, found.error.message());
    return;
  }
  if (!sound_file(found.bytes)) {
    (void)core::keep_aside(file, log::target::kConfig);
    return;
  }
  GiveBackFile owed = *json::read<GiveBackFile>(found.bytes);
  for (OwedDevice& device : owed.devices) {
    if (find(locked.give_backs.owed, device.token)) continue;
    GiveBack entry;
    entry.device = std::move(device);
    entry.due = locked.clock->now();
    locked.give_backs.owed.push_back(std::move(entry));
  }
}

PairingUnderWay::PairingUnderWay(core::Guarded<WorkerState>& state) : state_(state) {
  ++state_.lock()->give_backs.pairings_under_way;
}

PairingUnderWay::~PairingUnderWay() {
  std::shared_ptr<core::ChangeSignal> progress;
  {
    auto state = state_.lock();
    --state->give_backs.pairings_under_way;
    progress = state->give_backs.progress;
  }
  progress->raise();
}

namespace {

bool settled(const GiveBacks& give_backs) {
  if (give_backs.pairings_under_way > 0) return false;
  return std::ranges::all_of(give_backs.owed,
                             [](const GiveBack& entry) { return !entry.token || give_back_kept(entry); });
}

void warn_unsettled(const GiveBacks& give_backs) {
  if (give_backs.pairings_under_way > 0) {
    log::warn(log::target::kLib,
              "shutdown: a pairing did not end in time; a device the backend registers for it stays on the "
              "account");
  }
  for (const GiveBack& entry : give_backs.owed) {
    if (!entry.token || give_back_kept(entry)) continue;
    log::warn(log::target::kLib,
              "the keychain did not take the token of device {} in time; the device stays on the account "
              "unless the write still lands",
              describe_device(entry.device));
  }
}

}  // namespace

bool wait_for_give_backs(core::Guarded<WorkerState>& state, const core::Clock& clock,
                         core::MonoTime deadline) {
  std::shared_ptr<core::ChangeSignal> progress;
  while (true) {
    const auto seen = progress ? progress->generation() : 0;
    // A lock held by a stuck task costs the wait, never more.
    auto view = state.try_read_until(clock, deadline);
    if (!view) {
      log::warn(log::target::kLib,
                "shutdown: the worker state stayed locked; whether a device is left to give back is unknown");
      return false;
    }
    // The first look only learns the signal: a change after it is then never missed.
    if (!progress) {
      progress = (*view)->give_backs.progress;
      continue;
    }
    if (settled((*view)->give_backs)) return true;
    if (clock.now() >= deadline) {
      warn_unsettled((*view)->give_backs);
      return false;
    }
    view.reset();
    (void)progress->wait_until(clock, deadline, seen);
  }
}

}  // namespace ombrel::worker
