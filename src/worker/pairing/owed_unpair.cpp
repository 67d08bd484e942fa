#include "worker/pairing/owed_unpair.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "api/revoke.hpp"
#include "core/log/log.hpp"
#include "worker/pairing/forget_passwords.hpp"
#include "worker/pairing/unpair_record.hpp"

namespace ombrel::worker {
namespace {

// The revoke that may not have reached the backend, sent again with the ended pairing's token while the
// keychain can still give it (it is deleted right after).
void revoke_once_more(api::ApiClient client, const keychain::Keychain& keychain, std::string_view fingerprint,
                      core::MonoTime deadline) {
  auto answer = keychain.start_read(keychain.service(), keychain::kDeviceTokenAccount, "keychain-read")
                    .receive_until(keychain.clock(), deadline);
  if (!answer || answer->kind != keychain::ReadAnswer::Kind::Value) return;
  core::SecretText token(std::move(answer->value));
  if (token_fingerprint(*token) != fingerprint) return;
  log::info(log::target::kWorker, "sending the revoke of the ended pairing once more before its token goes");
  client.device_token = std::move(token);
  api::spawn_revoke_device(std::move(client));
}

std::vector<std::string_view> views_of(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

// The items the record owes (or `clear` took on), deleted within one keychain wait; the revoke sent again
// first when asked.
UnpairLeft delete_owed_items(const UnpairEnv& env, const keychain::Keychain& keychain,
                             const api::ApiClient& client, const UnpairRecord& record,
                             std::optional<keychain::PendingClear> clear, RevokeAgain revoke) {
  std::optional<portal::SaveTurn> turn;
  if (record.job_site_passwords && env.passwords) turn.emplace(env.passwords->locks, env.passwords->clock);
  // One wait for the lot: a keyring that does not answer costs it once.
  const core::MonoTime deadline = keychain.wait_deadline();
  if (revoke == RevokeAgain::Yes && record.token) revoke_once_more(client, keychain, *record.token, deadline);
  if (!clear) clear.emplace(keychain.begin_clear(views_of(record.items)));
  // One delete after another, and the passwords only once the pairing's items are gone: against a locked
  // keyring the first asks for the unlock, and the rest would only ask again.
  UnpairLeft left;
  left.items = std::move(*clear).run_until(deadline);
  if (record.job_site_passwords) {
    left.job_site_passwords =
        !left.items.empty() || !turn || !forget_job_site_passwords(*env.passwords, *turn, deadline);
  }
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

UnpairLeft finish_unpair(const UnpairEnv& env, std::optional<keychain::PendingClear> clear,
                         RevokeAgain revoke) {
  std::filesystem::path dir;
  api::ApiClient client;
  {
    auto guard = env.state.lock();
    dir = guard->data_dir;
    client = guard->api;
  }
  const auto owed = read_owed_unpair(dir);
  if (!owed && !clear) return {};
  UnpairRecord record;
  if (owed) {
    record = owed->record;
  } else {
    record.items = pairing_items();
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
    left = delete_owed_items(env, *keychain, client, record, std::move(clear), revoke);
  }  // else a backend context without a keychain kept its secrets in memory only: nothing is left to delete
  if (left.none() && owed) {
    auto guard = env.state.lock();
    left.record = !settle_owed_unpair(dir, *owed);
  }
  return left;
}

UnpairLeft finish_owed_unpair(const UnpairEnv& env) {
  const std::filesystem::path dir = env.state.lock()->data_dir;
  if (!unpair_owed(dir)) return {};
  UnpairLeft left = finish_unpair(env, std::nullopt, RevokeAgain::Yes);
  if (left.none()) {
    log::info(log::target::kWorker, "the unpair left unfinished is done: keychain cleared");
  } else {
    log::warn(log::target::kWorker,
              "the unpair of this computer is still not finished: the keychain has not confirmed removing {}",
              left.text());
  }
  return left;
}

}  // namespace ombrel::worker
