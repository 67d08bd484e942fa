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

// Begins the keychain's search of the give-back items, unless they are listed or a search is out. Lock held.
void begin_search(WorkerState& state) {
  GiveBacks& give_backs = state.give_backs;
  const auto keychain = keychain_of(state);
  if (give_backs.listed || give_backs.search || !keychain) return;
  auto search = std::make_shared<ItemSearch>();
  give_backs.search = search;
  keychain->search_in_background(
      keychain->service(), [search, progress = give_backs.progress, wake = give_backs.wake](auto found) {
        search->answer(std::move(found));
        progress->raise();
        wake->notify();
      });
}

// The search's answer, once it came: merged, or after a failure a new search later. Lock held.
bool take_search_answer(WorkerState& state) {
  GiveBacks& give_backs = state.give_backs;
  auto answer = give_backs.search ? give_backs.search->take() : std::nullopt;
  if (!answer) return false;
  give_backs.search.reset();
  if (*answer) {
    merge_search(state, **answer);
    return true;
  }
  const core::Duration wait = give_back_parts::next_retry(give_backs.search_failures);
  give_backs.search_due = state.clock->now() + wait;
  log::warn(log::target::kWorker,
            "the keychain did not list the tokens of the devices given back ({}); trying again in {}s",
            answer->error().text(), give_back_parts::whole_seconds(wait));
  return true;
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
  // A give-back to try now.
  std::optional<std::string> fingerprint;
  // Else the next look, at the latest; an answer of the backend ends the wait too when `listen`.
  core::MonoTime due = core::kNoDeadline;
  bool listen = false;
};

// In one section: the search's answer (or a search begun), the answer that ends the backend's wait, the
// ended give-backs moved on, and the give-back to try now, or when to look again.
Next look(core::Guarded<WorkerState>& state) {
  Next next;
  const auto earlier = [&](core::MonoTime due) { next.due = std::min(next.due, due); };
  state.update([&](WorkerState& s) {
    GiveBacks& give_backs = s.give_backs;
    const core::MonoTime now = s.clock->now();
    bool changed = take_search_answer(s);
    if (give_backs.search_due <= now) {
      begin_search(s);
    } else if (!give_backs.listed) {
      earlier(give_backs.search_due);
    }
    BackendWait& backend = give_backs.backend;
    const auto& answers = s.api.services ? s.api.services->backend_answered : nullptr;
    if (backend.unanswered && answers && answers->generation() > backend.answers_seen) {
      backend.due = now;
      backend.unanswered = false;
    }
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
    if (next.fingerprint) {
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
  {
    auto guard = state.lock();
    clock = guard->clock;
    (void)take_search_answer(*guard);
    // Whatever the wait after a failed search: a device owed only through its item would refuse the register.
    begin_search(*guard);
  }
  const core::MonoTime deadline = clock->deadline_after(kGiveBackBeforePairing);
  (void)give_back_parts::wait_for(state, *clock, deadline, stop, [](const WorkerState& s) {
    return s.give_backs.listed || !s.give_backs.search || s.give_backs.search->answered();
  });
  (void)take_search_answer(*state.lock());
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
