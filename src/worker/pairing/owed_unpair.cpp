#include "worker/pairing/owed_unpair.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "core/log/log.hpp"
#include "worker/pairing/forget_passwords.hpp"
#include "worker/pairing/give_back.hpp"
#include "worker/pairing/unpair_record.hpp"

namespace ombrel::worker {
namespace {

std::vector<std::string_view> views_of(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

bool owes_device_token(const std::vector<std::string>& items) {
  return std::ranges::find(items, keychain::kDeviceTokenAccount) != items.end();
}

// The device token there, made safe before its delete: when it is the ended pairing's (any token, when the
// record names none) or one already owed back, it is owed back and waited for until kept; another pairing's
// token is left for the start to use. The fingerprints a delete may remove; none while the token there is
// owed and not yet safe, or could not be read.
std::optional<std::vector<std::string>> settle_device_token(const UnpairEnv& env,
                                                            const keychain::Keychain& keychain,
                                                            const UnpairRecord& record,
                                                            core::MonoTime deadline) {
  // The ended pairing's token held here: until its item has it, nothing may go.
  if (record.token && !wait_until_kept(env.state, *record.token, deadline)) return std::nullopt;
  auto answer = keychain.start_read(keychain.service(), keychain::kDeviceTokenAccount, "keychain-read")
                    .receive_until(keychain.clock(), deadline);
  if (!answer || answer->kind == keychain::ReadAnswer::Kind::Failed) return std::nullopt;
  if (answer->kind == keychain::ReadAnswer::Kind::Value) {
    core::SecretText token(std::move(answer->value));
    const std::string fingerprint = token_fingerprint(*token);
    const bool ended_pairings = !record.token || *record.token == fingerprint;
    bool ours = false;
    {
      auto state = env.state.lock();
      ours = ended_pairings || let_go(*state, fingerprint);
      if (ours) {
        owe_give_back(*state, std::move(token),
                      ended_pairings ? DeviceIds{record.device_id, record.account_id} : DeviceIds{},
                      "its pairing ended");
      }
    }
    if (ours && !wait_until_kept(env.state, fingerprint, deadline)) return std::nullopt;
  }
  return deletable_tokens(*env.state.read());
}

// The items the record owes (or `clear` took on), deleted within one keychain wait. "device-token" goes only
// when it holds a token given back and kept; while one there can't be kept, nothing is deleted.
UnpairLeft delete_owed_items(const UnpairEnv& env, const keychain::Keychain& keychain,
                             const UnpairRecord& record, std::optional<keychain::PendingClear> clear) {
  std::optional<portal::SaveTurn> turn;
  if (record.job_site_passwords && env.passwords) turn.emplace(env.passwords->locks, env.passwords->clock);
  // One wait for the lot: a keyring that does not answer costs it once.
  const core::MonoTime deadline = keychain.wait_deadline();
  // An unpair's own deletes always take on "device-token".
  const bool owes_token = clear.has_value() || owes_device_token(record.items);
  if (!clear) clear.emplace(keychain.begin_clear(views_of(record.items)));
  UnpairLeft left;
  if (owes_token) {
    const auto kept = settle_device_token(env, keychain, record, deadline);
    if (!kept) {
      left.items = record.items.empty() ? pairing_items() : record.items;
      left.job_site_passwords = record.job_site_passwords;
      return left;
    }
    clear->only_if(keychain::kDeviceTokenAccount, [kept = *kept](std::string_view value) {
      return std::ranges::find(kept, token_fingerprint(value)) != kept.end();
    });
  }
  // One delete after another, and the passwords only once the pairing's items are gone: against a locked
  // keyring the first asks for the unlock, and the rest would only ask again.
  left.items = std::move(*clear).run_until(deadline);
  if (record.job_site_passwords) {
    left.job_site_passwords =
        !left.items.empty() || !turn || !forget_job_site_passwords(*env.passwords, *turn, deadline);
  }
  return left;
}

// The finish in the turn; nothing when nothing was owed.
std::optional<UnpairLeft> finish_in_turn(const UnpairEnv& env, std::optional<TakenUnpair> own) {
  std::filesystem::path dir;
  api::ApiClient client;
  std::optional<OwedUnpair> owed;
  bool written = true;
  // A pairing made since the own unpair (one that took no turn: the start-up check's late token).
  bool paired_since = false;
  {
    auto guard = env.state.lock();
    dir = guard->data_dir;
    client = guard->api;
    paired_since = own && guard->api.pairing() != own->unpaired;
    // Tried again before the keychain step, unless a pairing was made since: it must not read as ended.
    if (own && !own->written && !paired_since) written = write_owed_unpair(dir, own->record);
    // Read only now, in the turn: a finish that ran before this one has settled what it did.
    owed = read_owed_unpair(dir);
  }
  if (!owed && !own) return std::nullopt;
  UnpairRecord record;
  if (owed) record = owed->record;
  std::optional<keychain::PendingClear> clear;
  if (own) {
    // The deletes stay: they come before anything the later pairing wrote. Its forget does not.
    if (!paired_since) merge_unpairs(record, own->record);
    if (own->clear) clear.emplace(std::move(*own->clear));
  }

  // The pairing's items go through the client's keychain, where its session writes go.
  const keychain::Keychain* keychain = nullptr;
  if (client.services && client.services->keychain) {
    keychain = client.services->keychain.get();
  } else if (env.passwords) {
    keychain = &env.passwords->keychain;
  }
  UnpairLeft left;
  if (keychain) {
    left = delete_owed_items(env, *keychain, record, std::move(clear));
  }  // else a backend context without a keychain kept its secrets in memory only: nothing is left to delete
  if (left.none() && owed) {
    auto guard = env.state.lock();
    left.record = !settle_owed_unpair(dir, *owed);
  }
  left.unrecorded = !written;
  return left;
}

}  // namespace

std::string UnpairLeft::text() const {
  std::vector<std::string> parts = items;
  if (job_site_passwords) parts.emplace_back("the job site passwords");
  if (parts.empty()) return record ? std::string(kUnpairOwedFile) : std::string();
  std::string text = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) text += (i + 1 == parts.size() ? " and " : ", ") + parts[i];
  return text;
}

UnpairLeft finish_unpair(const UnpairEnv& env, const PairingTurn& /*turn*/, std::optional<TakenUnpair> own) {
  return finish_in_turn(env, std::move(own)).value_or(UnpairLeft{});
}

UnpairLeft finish_owed_unpair(const UnpairEnv& env) {
  const std::optional<PairingTurn> turn = PairingTurn::take(env.state);
  if (!turn) return {};
  return finish_owed_unpair(env, *turn);
}

UnpairLeft finish_owed_unpair(const UnpairEnv& env, const PairingTurn& /*turn*/) {
  const std::optional<UnpairLeft> finished = finish_in_turn(env, std::nullopt);
  // Nothing owed once its turn came: another finish did it meanwhile.
  if (!finished) return {};
  if (finished->none()) {
    log::info(log::target::kWorker, "the unpair left unfinished is done: keychain cleared");
  } else {
    log::warn(log::target::kWorker,
              "the unpair of this computer is still not finished: the keychain has not confirmed removing {}",
              finished->text());
  }
  return *finished;
}

}  // namespace ombrel::worker
