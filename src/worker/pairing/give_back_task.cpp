// The give-back task (give_back.hpp): one revoke at a time, never under the worker-state lock, and no wait on
// the keychain but the read of a token this process does not hold.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include "api/revoke.hpp"
#include "core/log/log.hpp"
#include "core/runtime/doubling_wait.hpp"
#include "keychain/keychain.hpp"
#include "worker/pairing/give_back.hpp"
#include "worker/pairing/unpair_record.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {
namespace {

// A revoke to send, copied out of the state.
struct Revoke {
  OwedDevice device;
  core::SecretText token;
  api::ApiClient client;
  std::shared_ptr<keychain::Keychain> keychain;
};

std::shared_ptr<keychain::Keychain> keychain_of(const WorkerState& state) {
  return state.api.services ? state.api.services->keychain : nullptr;
}

// Runs `f` on the give-back of `fingerprint`, if it is still owed, in one write section.
template <typename F>
void with_owed(core::Guarded<WorkerState>& state, std::string_view fingerprint, F&& f) {
  std::shared_ptr<core::ChangeSignal> progress;
  {
    auto guard = state.lock();
    auto& owed = guard->give_backs.owed;
    const auto entry =
        std::ranges::find_if(owed, [&](const GiveBack& e) { return e.device.token == fingerprint; });
    if (entry == owed.end()) return;
    std::forward<F>(f)(*guard, owed, entry);
    progress = guard->give_backs.progress;
  }
  progress->raise();
}

core::Duration next_wait(GiveBack& entry) {
  ++entry.failures;
  return core::doubling_wait(kGiveBackFirstRetry, entry.failures, kGiveBackLongestRetry);
}

void try_again_later(core::Guarded<WorkerState>& state, const OwedDevice& device, std::string_view failure) {
  with_owed(state, device.token, [&](WorkerState& s, auto&, auto entry) {
    const core::Duration wait = next_wait(*entry);
    entry->due = s.clock->now() + wait;
    log::info(log::target::kWorker, "giving back device {} failed ({}); trying again in {}s",
              describe_device(device), failure,
              std::chrono::duration_cast<std::chrono::seconds>(wait).count());
  });
}

void forget(core::Guarded<WorkerState>& state, const OwedDevice& device) {
  with_owed(state, device.token, [](WorkerState& s, auto& owed, auto entry) {
    owed.erase(entry);
    save_give_backs(s);
  });
}

// The token from its item. None when it could not be read (tried again later), or when the item does not
// hold it: its write never landed, and the give-back ends, since nothing here can revoke that device.
core::SecretText read_token(core::Guarded<WorkerState>& state, const Revoke& revoke,
                            const std::stop_token& stop) {
  const core::Clock& clock = *state.read()->clock;
  if (revoke.keychain) {
    auto answer =
        revoke.keychain
            ->start_read(revoke.keychain->service(), give_back_item(revoke.device.token), "keychain-read")
            .receive_until(clock, revoke.keychain->wait_deadline(), stop);
    if (!answer) {
      if (!stop.stop_requested()) try_again_later(state, revoke.device, "the keychain did not answer");
      return std::nullopt;
    }
    if (answer->kind == keychain::ReadAnswer::Kind::Failed) {
      try_again_later(state, revoke.device, "the keychain could not read its token");
      return std::nullopt;
    }
    if (answer->kind == keychain::ReadAnswer::Kind::Value) {
      core::SecretText token(std::move(answer->value));
      if (token_fingerprint(*token) == revoke.device.token) {
        with_owed(state, revoke.device.token, [&](WorkerState&, auto&, auto entry) {
          entry->token = token;
          entry->item->store(ItemStage::Kept);
        });
        return token;
      }
    }
  }
  log::warn(
      log::target::kWorker,
      "the token of device {} is not in the keychain; it can't be given back from here and stays on the "
      "account until it is removed there",
      describe_device(revoke.device));
  forget(state, revoke.device);
  return std::nullopt;
}

void send_revoke(core::Guarded<WorkerState>& state, Revoke revoke, const std::stop_token& stop) {
  if (!revoke.token) revoke.token = read_token(state, revoke, stop);
  if (!revoke.token || stop.stop_requested()) return;
  api::ApiClient client = revoke.client.outside_pairing(std::move(revoke.token));
  client.stop = stop;
  const api::RevokeOutcome outcome = api::revoke_device(client);
  if (stop.stop_requested()) return;
  if (!outcome.done()) {
    try_again_later(state, revoke.device, outcome.error->code_text());
    return;
  }
  with_owed(state, revoke.device.token, [&](WorkerState& s, auto&, auto entry) {
    s.give_backs.given_back.push_back(entry->device.token);
    entry->revoked = true;
    entry->token.reset();
    entry->failures = 0;
    entry->due = s.clock->now();
    if (outcome.confirmed()) {
      log::info(log::target::kWorker, "the backend confirmed giving back device {}",
                describe_device(revoke.device));
    } else {
      log::info(log::target::kWorker, "device {} is given back: the backend no longer takes its token",
                describe_device(revoke.device));
    }
  });
}

// Revoked: its item goes in the background (after the item's write, when that is still out), and the
// give-back once the item is gone. Lock held.
void delete_item(WorkerState& state, GiveBack& entry) {
  const auto keychain = keychain_of(state);
  if (!keychain) {
    entry.item->store(ItemStage::Deleted);
    return;
  }
  entry.item->store(ItemStage::Deleting);
  entry.due = state.clock->now() + next_wait(entry);
  keychain->delete_in_background(keychain->service(), give_back_item(entry.device.token),
                                 [item = entry.item, wake = state.give_backs.wake](bool deleted) {
                                   item->store(deleted ? ItemStage::Deleted : ItemStage::NotDeleted);
                                   wake->notify();
                                 });
}

// In one section: ends the give-backs whose items are gone, begins the deletes that are due, and gives the
// revoke due first, or when the next one falls due.
std::variant<Revoke, core::MonoTime> look(core::Guarded<WorkerState>& state) {
  std::variant<Revoke, core::MonoTime> next = core::kNoDeadline;
  const auto earlier = [&](core::MonoTime due) {
    if (const auto* at = std::get_if<core::MonoTime>(&next)) next = std::min(*at, due);
  };
  state.update([&](WorkerState& s) {
    auto& owed = s.give_backs.owed;
    const std::size_t before = owed.size();
    std::erase_if(owed, [](const GiveBack& e) { return e.revoked && e.item->load() == ItemStage::Deleted; });
    const bool ended = owed.size() != before;
    if (ended) save_give_backs(s);
    const core::MonoTime now = s.clock->now();
    for (GiveBack& entry : owed) {
      if (entry.revoked) {
        // A delete under way says when it is done; one that failed is tried again when due.
        if (entry.item->load() != ItemStage::Deleting && entry.due <= now) delete_item(s, entry);
        if (entry.item->load() != ItemStage::Deleting) earlier(entry.due);
        continue;
      }
      if (entry.due <= now && std::holds_alternative<core::MonoTime>(next)) {
        next = Revoke{entry.device, entry.token, s.api, keychain_of(s)};
        continue;
      }
      earlier(entry.due);
    }
    if (ended) s.give_backs.progress->raise();
    return ended;
  });
  return next;
}

}  // namespace

void run_give_backs(core::Guarded<WorkerState>& state, const std::stop_token& stop) {
  std::shared_ptr<core::WakeSignal> wake;
  const core::Clock* clock = nullptr;
  {
    const auto view = state.read();
    wake = view->give_backs.wake;
    clock = view->clock;
  }
  while (!stop.stop_requested()) {
    auto next = look(state);
    if (auto* revoke = std::get_if<Revoke>(&next)) {
      send_revoke(state, std::move(*revoke), stop);
    } else {
      (void)wake->wait_until(*clock, std::get<core::MonoTime>(next), stop);
    }
  }
}

}  // namespace ombrel::worker
