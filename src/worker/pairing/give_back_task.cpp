// Who tries the give-backs (give_back.hpp): the task, a pairing before its register and the quit. Also the
// keychain's search of the give-back items, the deletes at a give-back's end, and the choice of what to try.
#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/log/log.hpp"
#include "keychain/keychain.hpp"
#include "worker/pairing/give_back.hpp"
#include "worker/pairing/give_back_parts.hpp"
#include "worker/pairing/unpair_record.hpp"

namespace ombrel::worker {

using give_back_parts::find;
using give_back_parts::keychain_of;
using Stage = GiveBack::Stage;

namespace {

// Every give-back item is owed but the live pairing's, which a try tells apart; a device known only from the
// record that has no item can't be given back any more. Lock held.
void merge_search(WorkerState& state, const std::vector<std::string>& accounts) {
  GiveBacks& give_backs = state.give_backs;
  for (const auto& account : accounts) {
    if (!account.starts_with(kGiveBackItemPrefix)) continue;
    const std::string fingerprint = account.substr(kGiveBackItemPrefix.size());
    GiveBack* entry = find(give_backs, fingerprint);
    if (entry == nullptr) {
      entry = &give_backs.devices.emplace_back();
      entry->device.token = fingerprint;
      entry->stage = Stage::Found;
      entry->due = state.clock->now();
    }
    entry->in_item = true;
  }
  std::erase_if(give_backs.devices, [](const GiveBack& entry) {
    if (entry.only_recorded()) give_back_parts::warn_not_in_keychain(entry.device);
    return entry.only_recorded();
  });
  give_backs.listed = true;
  save_give_back_record(state);
}

// Lists the give-back items, waiting for the search until `deadline` (a slow one is let finish: the task
// waits for it without one). A search that fails is begun anew after a wait. True once they are listed.
bool list_items(core::Guarded<WorkerState>& state, const keychain::Keychain& keychain,
                core::MonoTime deadline, const std::stop_token& stop) {
  auto answer = keychain.start_search(keychain.service()).receive_until(keychain.clock(), deadline, stop);
  auto guard = state.lock();
  GiveBacks& give_backs = guard->give_backs;
  if (give_backs.listed) return true;
  if (answer && *answer) {
    merge_search(*guard, **answer);
  } else if (answer || answer.error() == core::ReceiveError::Closed) {
    const core::Duration wait = give_back_parts::next_retry(give_backs.search_failures);
    give_backs.search_due = guard->clock->now() + wait;
    log::warn(log::target::kWorker,
              "the keychain did not list the tokens of the devices given back ({}); trying again in {}s",
              answer ? answer->error().text() : std::string("the search could not start"),
              give_back_parts::whole_seconds(wait));
  }
  give_backs.progress->raise();
  return give_backs.listed;
}

bool recorded_open(const WorkerState& state, const GiveBack& entry) {
  return std::ranges::find(state.give_backs.recorded_open, entry.device.token) !=
         state.give_backs.recorded_open.end();
}

// Its item, and "device-token" where the token sat (only that token), deleted in the background. Lock held.
void begin_deletes(WorkerState& state, GiveBack& entry) {
  const auto keychain = keychain_of(state);
  const int count = keychain ? (entry.in_device_token ? 2 : 1) : 0;
  auto deletes = std::make_shared<KeychainChanges>(count);
  entry.deletes = deletes;
  if (count == 0) return;
  const auto done = [deletes, wake = state.give_backs.wake](bool deleted) {
    deletes->finish(deleted);
    wake->notify();
  };
  keychain->delete_in_background(keychain->service(), give_back_item(entry.device.token), done);
  if (entry.in_device_token) {
    keychain->delete_in_background(keychain->service(), keychain::kDeviceTokenAccount, done,
                                   [fingerprint = entry.device.token](std::string_view value) {
                                     return token_fingerprint(value) == fingerprint;
                                   });
  }
}

// An ended give-back's deletes: begun once the record no longer names it owed (a start that finds neither
// then knows it was given back), begun anew after a failure, and gone once they all succeeded. Lock held;
// true when it changed.
bool step_end(WorkerState& state, GiveBack& entry) {
  const core::MonoTime now = state.clock->now();
  if (entry.deletes) {
    if (entry.deletes->running()) return false;
    if (entry.deletes->succeeded()) {
      entry.stage = Stage::Gone;
      entry.in_device_token = false;
      entry.deletes.reset();
      save_give_back_record(state);
      return true;
    }
    entry.deletes.reset();
  } else if (entry.due <= now) {
    if (recorded_open(state, entry)) save_give_back_record(state);
    if (!recorded_open(state, entry)) {
      begin_deletes(state, entry);
      return true;
    }
  } else {
    return false;
  }
  entry.due = now + give_back_parts::next_retry(entry.failures);
  return false;
}

// The give-back to try first among those `eligible` says: a token held only here before the others.
template <typename Eligible>
const GiveBack* first_of(const GiveBacks& give_backs, Eligible&& eligible) {
  const GiveBack* first = nullptr;
  for (const GiveBack& entry : give_backs.devices) {
    if ((entry.stage != Stage::Found && entry.stage != Stage::Owed) || !eligible(entry)) continue;
    if (first == nullptr || (entry.held_only_here() && !first->held_only_here())) first = &entry;
  }
  return first;
}

// What the task does next.
struct Next {
  // The keychain whose give-back items to list now.
  std::shared_ptr<keychain::Keychain> search;
  // A give-back to try now.
  std::optional<std::string> fingerprint;
  // Else the next look, at the latest; an answer of the backend ends the wait too when `listen`.
  core::MonoTime due = core::kNoDeadline;
  bool listen = false;
};

// In one section: the answer that ends the backend's wait, the ended give-backs moved on, and the search or
// the give-back to try now, or when to look again.
Next look(core::Guarded<WorkerState>& state) {
  Next next;
  const auto earlier = [&](core::MonoTime due) { next.due = std::min(next.due, due); };
  state.update([&](WorkerState& s) {
    GiveBacks& give_backs = s.give_backs;
    const core::MonoTime now = s.clock->now();
    if (!give_backs.listed && keychain_of(s)) {
      if (give_backs.search_due <= now) next.search = keychain_of(s);
      earlier(give_backs.search_due);
    }
    BackendWait& backend = give_backs.backend;
    const auto& answers = s.api.services ? s.api.services->backend_answered : nullptr;
    if (backend.unanswered && answers && answers->generation() > backend.answers_seen) {
      backend.due = now;
      backend.unanswered = false;
    }
    bool changed = false;
    for (GiveBack& entry : give_backs.devices) {
      if (entry.stage != Stage::Ended) continue;
      changed = step_end(s, entry) || changed;
      if (entry.stage == Stage::Ended && !entry.deletes) earlier(entry.due);
    }
    const GiveBack* first = first_of(give_backs, [&](const GiveBack& entry) {
      const core::MonoTime due = give_back_parts::try_due(give_backs, entry);
      earlier(due);
      return due <= now;
    });
    if (first != nullptr) next.fingerprint = first->device.token;
    next.listen = backend.unanswered && std::ranges::any_of(give_backs.devices, &GiveBack::open);
    if (changed) give_backs.progress->raise();
    return changed;
  });
  return next;
}

// While it lives, `wake` hears the backend's answers.
std::shared_ptr<core::WakeSignal> listener(const std::shared_ptr<core::WakeSignal>& wake) {
  return {std::make_shared<std::shared_ptr<core::WakeSignal>>(wake), wake.get()};
}

}  // namespace

void run_give_backs(core::Guarded<WorkerState>& state, const std::stop_token& stop) {
  std::shared_ptr<core::WakeSignal> wake;
  std::shared_ptr<core::ChangeSignal> answers;
  const core::Clock* clock = nullptr;
  {
    const auto view = state.read();
    wake = view->give_backs.wake;
    clock = view->clock;
    if (view->api.services) answers = view->api.services->backend_answered;
  }
  std::shared_ptr<core::WakeSignal> listening;
  while (!stop.stop_requested()) {
    const Next next = look(state);
    if (next.search) {
      (void)list_items(state, *next.search, core::kNoDeadline, stop);
    } else if (next.fingerprint) {
      const std::optional<PairingTurn> turn = PairingTurn::take(state, stop);
      if (!turn) return;
      (void)give_back_parts::try_give_back(state, *next.fingerprint, false, core::kNoDeadline, stop);
    } else {
      if (!next.listen) {
        listening.reset();
      } else if (!listening && answers) {
        listening = listener(wake);
        answers->also_wake(listening);
      }
      (void)wake->wait_until(*clock, next.due, stop);
    }
  }
}

void give_back_before_register(core::Guarded<WorkerState>& state, const PairingTurn& /*turn*/,
                               const std::stop_token& stop) {
  const core::Clock* clock = nullptr;
  std::shared_ptr<keychain::Keychain> keychain;
  {
    const auto view = state.read();
    clock = view->clock;
    if (!view->give_backs.listed) keychain = keychain_of(*view);
  }
  const core::MonoTime deadline = clock->deadline_after(kGiveBackBeforePairing);
  // Whatever the wait after a failed search: a device owed only through its item would refuse the register.
  if (keychain) (void)list_items(state, *keychain, deadline, stop);
  std::vector<std::string> tried;
  while (!stop.stop_requested()) {
    std::optional<std::string> next;
    {
      const auto view = state.read();
      const GiveBack* first = first_of(view->give_backs, [&](const GiveBack& entry) {
        return std::ranges::find(tried, entry.device.token) == tried.end();
      });
      if (first != nullptr) next = first->device.token;
    }
    if (!next) return;
    if (clock->now() >= deadline) {
      log::info(log::target::kWorker, "the devices owed back were not all tried before the pairing");
      return;
    }
    tried.push_back(*next);
    if (give_back_parts::try_give_back(state, *next, true, deadline, stop)) return;
  }
}

namespace {

// A token the quit tries once more: lost with this process.
bool held_only_here(const GiveBack& entry) { return entry.open() && entry.held_only_here(); }

void warn_locked() {
  log::warn(log::target::kLib,
            "shutdown: the worker state stayed locked; whether a device is left to give back is unknown");
}

}  // namespace

bool give_back_before_quit(core::Guarded<WorkerState>& state, const core::Clock& clock,
                           core::MonoTime deadline) {
  std::vector<std::string> held;
  std::shared_ptr<core::ChangeSignal> progress;
  {
    const auto view = state.try_read_until(clock, deadline);
    if (!view) {
      warn_locked();
      return false;
    }
    progress = (*view)->give_backs.progress;
    for (const GiveBack& entry : (*view)->give_backs.devices) {
      if (held_only_here(entry)) held.push_back(entry.device.token);
    }
  }
  // Sent one after the other in the pairing turn; stopped (a request under way abandoned) when the wait
  // ends, which leaves each revoke not sent as it was. A token its item takes meanwhile still has its revoke
  // finished in the bound.
  auto sent = std::make_shared<std::atomic<bool>>(held.empty());
  std::jthread sender([&state, sent, progress, held = std::move(held)](const std::stop_token& stop) {
    if (!held.empty()) {
      if (const auto turn = PairingTurn::take(state, stop)) {
        for (const auto& fingerprint : held)
          (void)give_back_parts::try_give_back(state, fingerprint, true, core::kNoDeadline, stop);
      }
    }
    sent->store(true);
    progress->raise();
  });
  const auto waited = give_back_parts::wait_for(state, clock, deadline, {}, [&](const WorkerState& s) {
    return sent->load() && std::ranges::none_of(s.give_backs.devices, held_only_here);
  });
  if (waited == give_back_parts::Waited::Done) return true;
  const auto view = state.try_read_until(clock, deadline);
  if (!view) {
    warn_locked();
    return false;
  }
  for (const GiveBack& entry : (*view)->give_backs.devices) {
    if (!held_only_here(entry)) continue;
    log::warn(log::target::kLib,
              "the keychain did not take the token of device {} in time; the device stays on the account "
              "unless the write still lands",
              give_back_parts::describe_device(entry.device));
  }
  return false;
}

}  // namespace ombrel::worker
