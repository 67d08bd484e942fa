// The give-back task (give_back.hpp): one revoke at a time, never under the worker-state lock, and no wait on
// the keychain but its search and the read of a token this process does not hold.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include "api/revoke.hpp"
#include "core/log/log.hpp"
#include "core/runtime/doubling_wait.hpp"
#include "core/saturating.hpp"
#include "keychain/keychain.hpp"
#include "worker/pairing/give_back.hpp"
#include "worker/pairing/give_back_parts.hpp"
#include "worker/pairing/unpair_record.hpp"

namespace ombrel::worker {

using give_back_parts::describe_device;
using give_back_parts::find;
using give_back_parts::keychain_of;
using give_back_parts::Revoke;

namespace {

constexpr std::string_view kNotInKeychain =
    "the token of device {} is not in the keychain; it can't be given back from here and stays on the "
    "account "
    "until it is removed there";

std::int64_t whole_seconds(core::Duration wait) {
  return std::chrono::duration_cast<std::chrono::seconds>(wait).count();
}

// Counts one more failure in a row and gives the wait after it: kGiveBackFirstRetry, doubling, up to the
// longest.
core::Duration next_retry(std::uint32_t& failures) {
  failures = core::saturating_add<std::uint32_t>(failures, 1);
  return core::doubling_wait(kGiveBackFirstRetry, failures, kGiveBackLongestRetry);
}

// Runs `f` on the give-back of `fingerprint`, if it is still owed, in one write section.
template <typename F>
void with_owed(core::Guarded<WorkerState>& state, std::string_view fingerprint, F&& f) {
  std::shared_ptr<core::ChangeSignal> progress;
  {
    auto guard = state.lock();
    GiveBack* entry = find(guard->give_backs, fingerprint);
    if (entry == nullptr) return;
    std::forward<F>(f)(*guard, *entry);
    progress = guard->give_backs.progress;
  }
  progress->raise();
}

void forget(WorkerState& state, std::string_view fingerprint) {
  std::erase_if(state.give_backs.owed, [&](const GiveBack& e) { return e.device.token == fingerprint; });
  save_give_back_record(state);
}

// The wait after a failure of this give-back alone: seconds while its token would be lost with this process.
void back_off_entry(WorkerState& state, GiveBack& entry, std::string_view failure) {
  const core::Duration doubled = next_retry(entry.failures);
  const core::Duration wait = entry.held_only_here() ? kGiveBackHeldRetry : doubled;
  entry.due = state.clock->now() + wait;
  log::info(log::target::kWorker, "giving back device {} failed ({}); trying again in {}s",
            describe_device(entry.device), failure, whole_seconds(wait));
}

// The backend failed (the network, a 5xx, a 429): every revoke waits, not only this one.
void back_off_backend(WorkerState& state, const GiveBack& entry, std::string_view failure) {
  GiveBacks& give_backs = state.give_backs;
  const core::Duration wait = next_retry(give_backs.backend_failures);
  const core::MonoTime now = state.clock->now();
  give_backs.backend_due = now + wait;
  give_backs.backend_due_held = now + std::min(wait, kGiveBackHeldRetry);
  // A pairing waiting for the give-backs would only meet the same failure.
  give_backs.rush_done = give_backs.rush_asked;
  log::info(log::target::kWorker, "giving back device {} failed ({}); trying again in {}s",
            describe_device(entry.device), failure,
            whole_seconds(entry.held_only_here() ? std::min(wait, kGiveBackHeldRetry) : wait));
}

void backend_answered(GiveBacks& give_backs, core::MonoTime now) {
  give_backs.backend_failures = 0;
  give_backs.backend_due = now;
  give_backs.backend_due_held = now;
}

// The token from its item. None when it could not be read (tried again later), or when the item does not
// hold it: its write never landed, and the give-back ends, since nothing here can revoke that device.
core::SecretText read_token(core::Guarded<WorkerState>& state, const Revoke& revoke,
                            const std::stop_token& stop) {
  const auto fingerprint = revoke.device.token;
  if (revoke.keychain) {
    auto answer =
        revoke.keychain->start_read(revoke.keychain->service(), give_back_item(fingerprint), "keychain-read")
            .receive_until(revoke.keychain->clock(), revoke.keychain->wait_deadline(), stop);
    if (!answer || answer->kind == keychain::ReadAnswer::Kind::Failed) {
      with_owed(state, fingerprint, [&](WorkerState& s, GiveBack& entry) {
        entry.sending = false;
        if (!stop.stop_requested())
          back_off_entry(s, entry,
                         answer ? "the keychain could not read its token" : "the keychain did not answer");
      });
      return std::nullopt;
    }
    if (answer->kind == keychain::ReadAnswer::Kind::Value) {
      core::SecretText token(std::move(answer->value));
      if (token_fingerprint(*token) == fingerprint) {
        with_owed(state, fingerprint, [&](WorkerState&, GiveBack& entry) {
          entry.token = token;
          entry.in_item = true;
          entry.only_recorded = false;
        });
        return token;
      }
    }
  }
  with_owed(state, fingerprint, [&](WorkerState& s, GiveBack& entry) {
    // Held here meanwhile (owed again by a path that had it): its item is being written.
    if (entry.token) {
      entry.sending = false;
      return;
    }
    log::warn(log::target::kWorker, fmt::runtime(kNotInKeychain), describe_device(entry.device));
    forget(s, fingerprint);
  });
  return std::nullopt;
}

}  // namespace

namespace give_back_parts {

std::optional<Revoke> take_revoke(WorkerState& locked, GiveBack& entry) {
  if (entry.device.ended || entry.sending) return std::nullopt;
  entry.sending = true;
  entry.rushed = locked.give_backs.rush_asked;
  return Revoke{entry.device, entry.token, locked.api, keychain_of(locked)};
}

void send_revoke(core::Guarded<WorkerState>& state, Revoke revoke, const std::stop_token& stop) {
  if (!revoke.token) revoke.token = read_token(state, revoke, stop);
  if (!revoke.token) return;
  api::ApiClient client = revoke.client.outside_pairing(revoke.token);
  client.stop = stop;
  const api::RevokeOutcome outcome = api::revoke_device(client);
  with_owed(state, revoke.device.token, [&](WorkerState& s, GiveBack& entry) {
    entry.sending = false;
    entry.tried_at = s.clock->now();
    GiveBacks& give_backs = s.give_backs;
    // Its own answer is not news of the backend to act on again.
    if (const auto& services = s.api.services; services && services->backend_answered)
      give_backs.answers_seen = services->backend_answered->generation();
    // Taken back live meanwhile: whatever came of it, it is not given back.
    if (entry.device.ended) return;
    if (stop.stop_requested() && !outcome.done()) return;
    if (outcome.error && outcome.error->is_retryable()) {
      back_off_backend(s, entry, outcome.error->code_text());
      return;
    }
    backend_answered(give_backs, s.clock->now());
    if (!outcome.done()) {
      back_off_entry(s, entry, outcome.error->code_text());
      return;
    }
    if (outcome.confirmed()) {
      log::info(log::target::kWorker, "the backend confirmed giving back device {}",
                describe_device(entry.device));
    } else {
      log::info(log::target::kWorker, "device {} is given back: the backend no longer takes its token",
                describe_device(entry.device));
    }
    give_backs.revoked.push_back(entry.device.token);
    entry.device.ended = true;
    entry.token.reset();
    entry.failures = 0;
    entry.due = s.clock->now();
    // Written down before its item goes, so a later start that finds neither knows it was given back.
    save_give_back_record(s);
  });
}

}  // namespace give_back_parts

namespace {

// Ended: its item goes in the background (after the item's write, when that is still out), "device-token"
// too where the token sat, and the give-back once the item is gone. Lock held.
void delete_item(WorkerState& state, GiveBack& entry) {
  const auto keychain = keychain_of(state);
  auto erase = std::make_shared<ItemChangeOutcome>();
  entry.erase = erase;
  if (!keychain) {
    erase->finish(true);
    return;
  }
  entry.due = state.clock->now() + next_retry(entry.failures);
  keychain->delete_in_background(keychain->service(), give_back_item(entry.device.token),
                                 [erase, wake = state.give_backs.wake](bool deleted) {
                                   erase->finish(deleted);
                                   wake->notify();
                                 });
  if (entry.in_device_token) {
    entry.in_device_token = false;
    keychain->delete_in_background(
        keychain->service(), keychain::kDeviceTokenAccount, [](bool) {},
        [fingerprint = entry.device.token](std::string_view value) {
          return token_fingerprint(value) == fingerprint;
        });
  }
}

// The search's answer: every give-back item is owed; a device known only from the record that has no item
// can't be given back any more, unless it was.
void merge_search(WorkerState& state, const std::vector<std::string>& accounts) {
  GiveBacks& give_backs = state.give_backs;
  std::vector<std::string> found;
  for (const auto& account : accounts) {
    if (account.starts_with(kGiveBackItemPrefix)) found.push_back(account.substr(kGiveBackItemPrefix.size()));
  }
  const std::string live = state.api.device_token() ? token_fingerprint(*state.api.device_token()) : "";
  for (const std::string& fingerprint : found) {
    GiveBack* entry = find(give_backs, fingerprint);
    if (entry == nullptr) {
      GiveBack added;
      added.device.token = fingerprint;
      // The live pairing's token is never given back: only its item goes.
      added.device.ended = fingerprint == live;
      added.due = state.clock->now();
      if (!added.device.ended) {
        log::info(log::target::kWorker, "giving back device {}: the keychain kept it from an earlier run",
                  describe_device(added.device));
      }
      give_backs.owed.push_back(std::move(added));
      entry = &give_backs.owed.back();
    }
    entry->in_item = true;
    entry->only_recorded = false;
  }
  std::erase_if(give_backs.owed, [](const GiveBack& entry) {
    if (!entry.only_recorded) return false;
    if (!entry.device.ended)
      log::warn(log::target::kWorker, fmt::runtime(kNotInKeychain), describe_device(entry.device));
    return true;
  });
  give_backs.searched = true;
  save_give_back_record(state);
}

void search_items(core::Guarded<WorkerState>& state, const std::shared_ptr<keychain::Keychain>& keychain,
                  const std::stop_token& stop) {
  auto answer = keychain->start_search(keychain->service())
                    .receive_until(keychain->clock(), keychain->wait_deadline(), stop);
  if (stop.stop_requested()) return;
  std::shared_ptr<core::ChangeSignal> progress;
  {
    auto guard = state.lock();
    GiveBacks& give_backs = guard->give_backs;
    if (answer && *answer) {
      merge_search(*guard, **answer);
    } else {
      const core::Duration wait = next_retry(give_backs.search_failures);
      give_backs.search_due = guard->clock->now() + wait;
      log::warn(log::target::kWorker,
                "the keychain did not list the tokens of the devices given back ({}); trying again in {}s",
                answer ? (*answer).error().text() : std::string("no answer"), whole_seconds(wait));
    }
    progress = give_backs.progress;
  }
  progress->raise();
}

// When a give-back may send its revoke: its own due time, and the backend's.
core::MonoTime revoke_due(const GiveBacks& give_backs, const GiveBack& entry) {
  if (entry.rushed < give_backs.rush_asked && give_backs.rush_done < give_backs.rush_asked)
    return core::MonoTime::min();
  return std::max(entry.due, entry.held_only_here() ? give_backs.backend_due_held : give_backs.backend_due);
}

// An answer of the backend since the last look: the backend's wait ends, and a give-back it refused for
// itself is tried again once its first wait after that try is over.
void note_answers(WorkerState& state) {
  GiveBacks& give_backs = state.give_backs;
  const auto& services = state.api.services;
  if (!services || !services->backend_answered) return;
  const auto answers = services->backend_answered->generation();
  if (answers == give_backs.answers_seen) return;
  give_backs.answers_seen = answers;
  const core::MonoTime now = state.clock->now();
  give_backs.backend_due = std::min(give_backs.backend_due, now);
  give_backs.backend_due_held = std::min(give_backs.backend_due_held, now);
  for (GiveBack& entry : give_backs.owed) {
    if (!entry.device.ended)
      entry.due = std::min(entry.due, std::max(now, entry.tried_at + kGiveBackFirstRetry));
  }
}

bool recorded_open(const WorkerState& state, const GiveBack& entry) {
  return std::ranges::find(state.give_backs.recorded_open, entry.device.token) !=
         state.give_backs.recorded_open.end();
}

// Its item goes only once the record no longer names it as owed: the record is written again, and while it
// can't be, tried again later.
void wait_for_record(WorkerState& state, GiveBack& entry) {
  save_give_back_record(state);
  if (!recorded_open(state, entry)) return;
  entry.due = state.clock->now() + next_retry(entry.failures);
}

struct Search {
  std::shared_ptr<keychain::Keychain> keychain;
};

// In one section: ends the give-backs whose items are gone, begins the deletes that are due, and gives the
// search or the revoke due first, or when the next one falls due.
std::variant<Search, Revoke, core::MonoTime> look(core::Guarded<WorkerState>& state) {
  std::variant<Search, Revoke, core::MonoTime> next = core::kNoDeadline;
  const auto earlier = [&](core::MonoTime due) {
    if (const auto* at = std::get_if<core::MonoTime>(&next)) next = std::min(*at, due);
  };
  state.update([&](WorkerState& s) {
    GiveBacks& give_backs = s.give_backs;
    note_answers(s);
    const core::MonoTime now = s.clock->now();
    const auto keychain = keychain_of(s);
    if (keychain && !give_backs.searched) {
      if (give_backs.search_due <= now) {
        next = Search{keychain};
        return false;
      }
      earlier(give_backs.search_due);
    }
    const std::size_t before = give_backs.owed.size();
    std::erase_if(give_backs.owed, [](const GiveBack& e) {
      return e.device.ended && !e.sending && e.erase && e.erase->succeeded();
    });
    bool changed = give_backs.owed.size() != before;
    if (changed) save_give_back_record(s);

    // Held-only tokens go first: they are lost with this process.
    GiveBack* first = nullptr;
    for (GiveBack& entry : give_backs.owed) {
      if (entry.device.ended) {
        // A delete under way says when it is done; one that failed, or waits for the record, when due.
        if ((entry.erase && entry.erase->running()) || entry.sending) continue;
        if (entry.due <= now && recorded_open(s, entry)) wait_for_record(s, entry);
        if (entry.due <= now) {
          delete_item(s, entry);
          changed = true;
        }
        if (!(entry.erase && entry.erase->running())) earlier(entry.due);
        continue;
      }
      if (entry.sending) continue;
      const core::MonoTime due = revoke_due(give_backs, entry);
      if (due > now) {
        earlier(due);
        continue;
      }
      if (first == nullptr || (entry.held_only_here() && !first->held_only_here())) first = &entry;
    }
    if (first != nullptr) {
      next = *give_back_parts::take_revoke(s, *first);
      return true;
    }
    // A pairing's ask is answered once every owed device was tried for it.
    if (give_backs.rush_done < give_backs.rush_asked &&
        std::ranges::none_of(give_backs.owed, [&](const GiveBack& e) {
          return !e.device.ended && (e.sending || e.rushed < give_backs.rush_asked);
        })) {
      give_backs.rush_done = give_backs.rush_asked;
      changed = true;
    }
    if (changed) give_backs.progress->raise();
    return changed;
  });
  return next;
}

}  // namespace

void run_give_backs(core::Guarded<WorkerState>& state, const std::stop_token& stop) {
  std::shared_ptr<core::WakeSignal> wake;
  const core::Clock* clock = nullptr;
  {
    auto guard = state.lock();
    guard->give_backs.task_running = true;
    wake = guard->give_backs.wake;
    clock = guard->clock;
    if (const auto& services = guard->api.services; services && services->backend_answered)
      services->backend_answered->also_wake(wake);
  }
  // A pairing waiting for an ask is let go when the task ends.
  const auto ending = [&] {
    auto guard = state.lock();
    guard->give_backs.task_running = false;
    guard->give_backs.rush_done = guard->give_backs.rush_asked;
    guard->give_backs.progress->raise();
  };
  struct End {
    decltype(ending)& end;
    ~End() { end(); }
  } end{ending};
  while (!stop.stop_requested()) {
    auto next = look(state);
    if (auto* search = std::get_if<Search>(&next)) {
      search_items(state, search->keychain, stop);
    } else if (auto* revoke = std::get_if<Revoke>(&next)) {
      give_back_parts::send_revoke(state, std::move(*revoke), stop);
    } else {
      (void)wake->wait_until(*clock, std::get<core::MonoTime>(next), stop);
    }
  }
}

}  // namespace ombrel::worker
