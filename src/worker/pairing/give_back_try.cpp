// One try of a give-back (give_back_parts.hpp), in the pairing turn: never under the worker-state lock, and
// no wait on the keychain but the read of "device-token" or of a token this process does not hold.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "api/revoke.hpp"
#include "core/log/log.hpp"
#include "core/runtime/doubling_wait.hpp"
#include "core/saturating.hpp"
#include "worker/pairing/give_back.hpp"
#include "worker/pairing/give_back_parts.hpp"
#include "worker/pairing/unpair_record.hpp"

namespace ombrel::worker::give_back_parts {
namespace {

using Stage = GiveBack::Stage;

// Runs `f` on the give-back of `fingerprint`, if there is one, in one write section; the task looks again
// (a try by a pairing or the quit changes what it waits for).
template <typename F>
void with_entry(core::Guarded<WorkerState>& state, std::string_view fingerprint, F&& f) {
  std::shared_ptr<core::ChangeSignal> progress;
  std::shared_ptr<core::WakeSignal> wake;
  {
    auto guard = state.lock();
    GiveBack* entry = find(guard->give_backs, fingerprint);
    if (entry == nullptr) return;
    std::forward<F>(f)(*guard, *entry);
    progress = guard->give_backs.progress;
    wake = guard->give_backs.wake;
  }
  progress->raise();
  wake->notify();
}

// An item of the application's service, read within `read_by` and the keychain's own wait; none when it
// could not be read.
std::optional<keychain::ReadAnswer> read_item(const keychain::Keychain& keychain, std::string_view account,
                                              core::MonoTime read_by, const std::stop_token& stop) {
  auto answer = keychain.start_read(keychain.service(), account, "keychain-read")
                    .receive_until(keychain.clock(), std::min(read_by, keychain.wait_deadline()), stop);
  if (!answer || answer->kind == keychain::ReadAnswer::Kind::Failed) return std::nullopt;
  return std::move(*answer);
}

// The token a read of its item gave, when it is the one of `fingerprint`.
core::SecretText token_of(std::optional<keychain::ReadAnswer>& answer, std::string_view fingerprint) {
  if (!answer || answer->kind != keychain::ReadAnswer::Kind::Value) return {};
  core::SecretText token(std::move(answer->value));
  return token_fingerprint(*token) == fingerprint ? token : core::SecretText();
}

// The wait after a failure of this give-back alone: seconds while its token would be lost with this process.
void back_off_entry(WorkerState& state, GiveBack& entry, std::string_view failure) {
  const core::Duration doubled = next_retry(entry.failures);
  const core::Duration wait = entry.held_only_here() ? kGiveBackHeldRetry : doubled;
  entry.due = state.clock->now() + wait;
  log::info(log::target::kWorker, "giving back device {} failed ({}); trying again in {}s",
            describe_device(entry.device), failure, whole_seconds(wait));
}

// The backend failed a revoke: every revoke waits, for as long as the backend has been failing; a token held
// only here, seconds.
void back_off_backend(WorkerState& state, GiveBack& entry, const api::ApiError& error) {
  BackendWait& backend = state.give_backs.backend;
  const core::MonoTime now = state.clock->now();
  if (!backend.failing_since) backend.failing_since = now;
  const core::Duration wait =
      std::clamp<core::Duration>(now - *backend.failing_since, kGiveBackFirstRetry, kGiveBackLongestRetry);
  backend.due = now + wait;
  backend.unanswered = error.kind() == api::ApiError::Kind::Unreachable;
  const auto& services = state.api.services;
  backend.answers_seen =
      services && services->backend_answered ? services->backend_answered->generation() : 0;
  if (entry.held_only_here()) entry.due = now + kGiveBackHeldRetry;
  log::info(log::target::kWorker, "giving back device {} failed ({}); trying again in {}s",
            describe_device(entry.device), error.code_text(),
            whole_seconds(entry.held_only_here() ? kGiveBackHeldRetry : wait));
}

// Every device found in the keychain is owed, but the live pairing's: the one whose token "device-token"
// holds (paired, the live token), of which only the item goes. One read tells them all apart.
void settle_found(core::Guarded<WorkerState>& state, const keychain::Keychain& keychain,
                  core::MonoTime read_by, const std::stop_token& stop) {
  std::optional<keychain::ReadAnswer> held;
  if (!state.read()->api.device_token())
    held = read_item(keychain, keychain::kDeviceTokenAccount, read_by, stop);
  std::shared_ptr<core::ChangeSignal> progress;
  {
    auto guard = state.lock();
    WorkerState& s = *guard;
    progress = s.give_backs.progress;
    core::SecretText live = s.api.device_token();
    if (!live && held && held->kind == keychain::ReadAnswer::Kind::Value)
      live = core::SecretText(std::move(held->value));
    const std::string live_fingerprint = live ? token_fingerprint(*live) : "";
    std::vector<std::string> found;
    for (const GiveBack& entry : s.give_backs.devices) {
      if (entry.stage == Stage::Found) found.push_back(entry.device.token);
    }
    for (const std::string& fingerprint : found) {
      GiveBack& entry = *find(s.give_backs, fingerprint);
      if (!s.api.device_token() && !held) {
        if (!stop.stop_requested()) back_off_entry(s, entry, "the keychain could not read device-token");
      } else if (fingerprint == live_fingerprint) {
        log::info(log::target::kWorker,
                  "the keychain's give-back of token {} is the live pairing's token: only its item goes",
                  fingerprint);
        forget(s, fingerprint);
      } else {
        entry.stage = Stage::Owed;
        entry.due = s.clock->now();
        log::info(log::target::kWorker, "giving back device {}: the keychain kept it from an earlier run",
                  describe_device(entry.device));
      }
    }
    save_give_back_record(s);
  }
  progress->raise();
}

// What the revoke's answer makes of the give-back. True when the backend failed it.
bool apply(core::Guarded<WorkerState>& state, std::string_view fingerprint, const api::RevokeOutcome& outcome,
           const std::stop_token& stop) {
  bool backend_failed = false;
  with_entry(state, fingerprint, [&](WorkerState& s, GiveBack& entry) {
    entry.stage = Stage::Owed;
    // Stopped halfway: as it was.
    if (stop.stop_requested() && !outcome.done()) return;
    if (outcome.error && outcome.error->is_retryable()) {
      back_off_backend(s, entry, *outcome.error);
      backend_failed = true;
      return;
    }
    s.give_backs.backend = BackendWait{};
    if (!outcome.done()) {
      back_off_entry(s, entry, outcome.error->code_text());
      return;
    }
    log::info(
        log::target::kWorker,
        fmt::runtime(outcome.confirmed() ? "the backend confirmed giving back device {}"
                                         : "device {} is given back: the backend no longer takes its token"),
        describe_device(entry.device));
    entry.stage = Stage::Ended;
    entry.token.reset();
    entry.failures = 0;
    entry.deletes.reset();
    entry.due = s.clock->now();
    // Written down before its item goes, so a later start that finds neither knows it was given back.
    save_give_back_record(s);
  });
  return backend_failed;
}

}  // namespace

std::int64_t whole_seconds(core::Duration wait) {
  return std::chrono::duration_cast<std::chrono::seconds>(wait).count();
}

core::Duration next_retry(std::uint32_t& failures) {
  failures = core::saturating_add<std::uint32_t>(failures, 1);
  return core::doubling_wait(kGiveBackFirstRetry, failures, kGiveBackLongestRetry);
}

core::MonoTime try_due(const GiveBacks& give_backs, const GiveBack& entry) {
  if (entry.stage == Stage::Found || entry.held_only_here()) return entry.due;
  return std::max(entry.due, give_backs.backend.due);
}

bool try_give_back(core::Guarded<WorkerState>& state, std::string_view fingerprint, bool whatever_due,
                   core::MonoTime read_by, const std::stop_token& stop) {
  // Owed and due: marked as being revoked, its token and the client copied out.
  const auto take = [&](bool& found) {
    auto guard = state.lock();
    GiveBack* entry = find(guard->give_backs, fingerprint);
    if (entry == nullptr || (entry->stage != Stage::Found && entry->stage != Stage::Owed) ||
        (!whatever_due && try_due(guard->give_backs, *entry) > guard->clock->now()))
      return std::optional<std::pair<core::SecretText, api::ApiClient>>();
    found = entry->stage == Stage::Found;
    if (!found) entry->stage = Stage::Revoking;
    return std::optional(std::pair(entry->token, guard->api));
  };
  const auto keychain = keychain_of(*state.read());
  bool found = false;
  auto taken = take(found);
  // The backend's wait holds a device just told owed too.
  if (taken && found && keychain) {
    settle_found(state, *keychain, read_by, stop);
    taken = take(found);
  }
  if (!taken || found) return false;
  auto& [token, client] = *taken;

  if (!token) {
    std::optional<keychain::ReadAnswer> read;
    if (keychain) read = read_item(*keychain, give_back_item(fingerprint), read_by, stop);
    with_entry(state, fingerprint, [&](WorkerState& s, GiveBack& entry) {
      // Held here meanwhile: owed again by a path that had it.
      if (!entry.token && keychain && !read) {
        entry.stage = Stage::Owed;
        if (stop.stop_requested()) return;
        back_off_entry(s, entry, "the keychain could not read its token");
        return;
      }
      if (!entry.token && (entry.token = token_of(read, fingerprint))) entry.in_item = true;
      token = entry.token;
      if (token) return;
      // Its write never landed: nothing here can revoke that device.
      warn_not_in_keychain(entry.device);
      std::erase_if(s.give_backs.devices, [&](const GiveBack& e) { return e.device.token == fingerprint; });
      save_give_back_record(s);
    });
    if (!token) return false;
  }
  api::ApiClient revoking = client.outside_pairing(token);
  revoking.stop = stop;
  return apply(state, fingerprint, api::revoke_device(revoking), stop);
}

}  // namespace ombrel::worker::give_back_parts
